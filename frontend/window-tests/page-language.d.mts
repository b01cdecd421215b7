// The words of the page's texts that belong to the other language (page-language.mjs).
export const LATIN_NAMES: Map<string, string>;
export function strayLatin(text: string): string[];
export function strayHan(text: string): string[];
