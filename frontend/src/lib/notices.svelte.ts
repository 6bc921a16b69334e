// Short messages that confirm an action or report its failure, and the confirmation question.

export interface Notice {
  id: number;
  text: string;
  tone: 'info' | 'error';
}

/** One answer of a question besides Cancel; `danger` marks the one that removes more. */
export interface Choice<T extends string = string> {
  value: T;
  label: string;
  danger?: boolean;
}

interface Question {
  text: string;
  /** A second paragraph under the question. */
  note?: string;
  choices: Choice[];
  resolve: (value: string | null) => void;
}

let nextId = 1;

class Notices {
  list = $state<Notice[]>([]);
  question = $state<Question | null>(null);

  show(text: string, tone: Notice['tone'] = 'info'): void {
    const notice = { id: nextId++, text, tone };
    this.list = [...this.list, notice];
    setTimeout(() => this.dismiss(notice.id), tone === 'error' ? 9000 : 5000);
  }

  dismiss(id: number): void {
    this.list = this.list.filter((n) => n.id !== id);
  }

  /** Asks for confirmation in a modal dialog; resolves true when confirmed. */
  async ask(text: string, confirm: string): Promise<boolean> {
    return (await this.choose(text, [{ value: 'yes', label: confirm }])) === 'yes';
  }

  /** Asks a question with several answers in the modal dialog; resolves null for Cancel. */
  choose<T extends string>(text: string, choices: Choice<T>[], note?: string): Promise<T | null> {
    this.question?.resolve(null);
    return new Promise((resolve) => {
      this.question = { text, note, choices, resolve: resolve as (value: string | null) => void };
    });
  }

  answer(value: string | null): void {
    const q = this.question;
    this.question = null;
    q?.resolve(value);
  }
}

export const notices = new Notices();
