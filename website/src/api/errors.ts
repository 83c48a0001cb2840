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

/**
 * What the server adds beside a database error's message (the error answer's
 * data): the SQLSTATE, MySQL's error number, PostgreSQL's DETAIL and HINT,
 * where in the statement it broke, and whether a stop was the deadline.
 */
export interface ErrorDetails {
  sqlstate?: string
  errno?: number
  detail?: string
  hint?: string
  /** 1-based character (code point) of the statement. */
  position?: number
  line?: number
  column?: number
  reason?: 'timeout' | 'cancelled'
  timeout_seconds?: number
  /** The 0-based index of the change of a row batch that failed (the whole batch was rolled back). */
  change?: number
}

export class ApiError extends Error {
  readonly kind: ApiErrorKind
  /** HTTP status, 0 when no answer arrived. */
  readonly status: number
  /** Envelope code; for failures without an envelope a stand-in (Internal). */
  readonly code: number
  /** The error answer's details, when the server gave any. */
  readonly details: ErrorDetails | null

  constructor(kind: ApiErrorKind, message: string, status = 0, code: number = Code.Internal, details: ErrorDetails | null = null) {
    super(message)
    this.name = 'ApiError'
    this.kind = kind
    this.status = status
    this.code = code
    this.details = details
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

/** The details of a database failure, or null. */
export function errorDetails(err: unknown): ErrorDetails | null {
  return err instanceof ApiError ? err.details : null
}

/**
 * Lines a DBA reads under the message: DETAIL, HINT, the codes, and for a
 * stopped statement whether it was the time limit or a cancel.
 */
export function detailLines(d: ErrorDetails | null): string[] {
  if (!d) return []
  const out: string[] = []
  if (d.reason === 'timeout') out.push(d.timeout_seconds ? `执行超时：超过了 ${d.timeout_seconds} 秒的限制（query_timeout）` : '执行超时')
  else if (d.reason === 'cancelled') out.push('语句已取消')
  if (d.detail) out.push(`DETAIL: ${d.detail}`)
  if (d.hint) out.push(`HINT: ${d.hint}`)
  const where = d.line ? `第 ${d.line} 行${d.column ? `第 ${d.column} 列` : ''}` : ''
  if (where) out.push(`位置：${where}`)
  const codes = [d.errno !== undefined ? `错误号 ${d.errno}` : '', d.sqlstate ? `SQLSTATE ${d.sqlstate}` : ''].filter(Boolean)
  if (codes.length) out.push(codes.join(' · '))
  return out
}
