// Short messages that confirm an action or report its failure, and the confirmation question.

export interface Notice {
  id: number;
  text: string;
  tone: 'info' | 'error';
}

let nextId = 1;

class Notices {
  list = $state<Notice[]>([]);
  question = $state<{ text: string; confirm: string; resolve: (ok: boolean) => void } | null>(null);

  show(text: string, tone: Notice['tone'] = 'info'): void {
    const notice = { id: nextId++, text, tone };
    this.list = [...this.list, notice];
    setTimeout(() => this.dismiss(notice.id), tone === 'error' ? 9000 : 5000);
  }

  dismiss(id: number): void {
    this.list = this.list.filter((n) => n.id !== id);
  }

  /** Asks for confirmation in a modal dialog; resolves true when confirmed. */
  ask(text: string, confirm: string): Promise<boolean> {
    this.question?.resolve(false);
    return new Promise((resolve) => {
      this.question = { text, confirm, resolve };
    });
  }

  answer(ok: boolean): void {
    const q = this.question;
    this.question = null;
    q?.resolve(ok);
  }
}

export const notices = new Notices();
