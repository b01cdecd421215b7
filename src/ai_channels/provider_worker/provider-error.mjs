// Errors of the provider side: a code, the HTTP status when one applies, and optionally a
// terminal receipt or a diagnostic.
export class ProviderError extends Error {
  constructor(code, status = null, extra = {}) {
    super(code);
    this.code = code;
    this.status = status;
    Object.assign(this, extra);
  }
}

export function providerFail(code, status = null, extra = {}) {
  throw new ProviderError(code, status, extra);
}
