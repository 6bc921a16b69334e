// Which picked, dropped or pasted files can serve as an example picture.

export const IMAGE_EXTENSIONS = ['.bmp', '.gif', '.jpg', '.jpeg', '.png', '.heic', '.heif', '.webp'];

/** The server decides by extension, so that is what counts here too. */
export function isSearchableImage(name: string): boolean {
  const dot = name.lastIndexOf('.');
  return dot >= 0 && IMAGE_EXTENSIONS.includes(name.slice(dot).toLowerCase());
}

/** A pasted picture often comes without a usable name; give it one from its type. */
export function nameForBlob(file: File): string {
  if (isSearchableImage(file.name)) return file.name;
  const ext = file.type.split('/')[1]?.replace('jpeg', 'jpg') ?? 'png';
  return `pasted.${IMAGE_EXTENSIONS.includes(`.${ext}`) ? ext : 'png'}`;
}

export function firstImage(files: FileList | File[] | null | undefined): File | null {
  for (const file of files ?? []) {
    if (isSearchableImage(file.name) || file.type.startsWith('image/')) return file;
  }
  return null;
}
