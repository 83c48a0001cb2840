/** Envelope codes the server answers with (HTTP status in brackets). */
export const Code = {
  Ok: 0,
  BadRequest: 40000, // 400: validation, database and Redis errors
  Unauthorized: 40100, // 401: missing/expired token, wrong password at login
  PasswordNotSet: 40101, // 401: no login password configured yet
  NotFound: 40400, // 404
  Internal: 50000, // 500
} as const

/**
 * Where a failure came from: `api` is an answer of the server in its envelope;
 * the others never reached a well-formed answer.
 */
export type ApiErrorKind = 'api' | 'network' | 'timeout' | 'aborted' | 'bad-response'

export class ApiError extends Error {
  readonly kind: ApiErrorKind
  /** HTTP status, 0 when no answer arrived. */
  readonly status: number
  /** Envelope code; for failures without an envelope a stand-in (Internal). */
  readonly code: number

  constructor(kind: ApiErrorKind, message: string, status = 0, code: number = Code.Internal) {
    super(message)
    this.name = 'ApiError'
    this.kind = kind
    this.status = status
    this.code = code
  }

  get isUnauthorized(): boolean {
    return this.kind === 'api' && this.code === Code.Unauthorized
  }

  get isPasswordNotSet(): boolean {
    return this.kind === 'api' && this.code === Code.PasswordNotSet
  }
}

/** The text to show for any failure: the server's own message when there is one. */
export function errorMessage(err: unknown): string {
  if (err instanceof ApiError) return err.message
  if (err instanceof Error && err.message) return err.message
  return String(err)
}
