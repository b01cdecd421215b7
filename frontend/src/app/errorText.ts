// A command's failure as the user reads it: the program's message, then its code.
export function errorText(error: unknown): string {
  if (error && typeof error === "object" && "message" in error) {
    const { code, message } = error as { code?: unknown; message?: unknown };
    return typeof code === "string" ? `${String(message)} (${code})` : String(message);
  }
  return String(error);
}
