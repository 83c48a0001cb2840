import { ApiError, Code, type ErrorDetails } from './errors'
import { browserTokenStore, type TokenStore } from './tokens'

export type QueryValue = string | number | boolean | null | undefined
export type Method = 'GET' | 'POST' | 'PUT' | 'DELETE'

export interface RequestOptions {
  query?: Record<string, QueryValue>
  body?: unknown
  /** Overrides the client's default time limit, in milliseconds. */
  timeoutMs?: number
  signal?: AbortSignal
  /** Send no token: the public auth endpoints, where a stale one means nothing. */
  anonymous?: boolean
}

export interface ClientOptions {
  /** Prefix of every path; the API lives under /api/v1 on the serving host. */
  baseUrl?: string
  fetch?: typeof fetch
  tokens?: TokenStore
  timeoutMs?: number
  /** The server refused the session (40100 on any request but the anonymous auth ones). */
  onSessionExpired?: (err: ApiError) => void
  /** The server has no login password yet (40101). */
  onPasswordNotSet?: (err: ApiError) => void
}

interface Envelope {
  code: number
  message: string
  data?: unknown
}

function isEnvelope(v: unknown): v is Envelope {
  return typeof v === 'object' && v !== null && typeof (v as Envelope).code === 'number'
}

function isDetails(v: unknown): v is ErrorDetails {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

// Longer than the server's default query_timeout (30 s) plus its 10 s dial
// limit, so the server's own time-out message wins over ours.
export const DEFAULT_TIMEOUT_MS = 60_000

/**
 * The only place that talks HTTP. Every call resolves to the envelope's
 * `data` or rejects with an ApiError carrying the server's message.
 */
export class ApiClient {
  readonly tokens: TokenStore
  private readonly baseUrl: string
  private readonly fetchImpl: typeof fetch
  private readonly timeoutMs: number
  private readonly onSessionExpired?: (err: ApiError) => void
  private readonly onPasswordNotSet?: (err: ApiError) => void

  constructor(opts: ClientOptions = {}) {
    this.baseUrl = opts.baseUrl ?? '/api/v1'
    // Bound lazily so tests can swap globalThis.fetch after construction.
    this.fetchImpl = opts.fetch ?? ((input, init) => globalThis.fetch(input, init))
    this.tokens = opts.tokens ?? browserTokenStore()
    this.timeoutMs = opts.timeoutMs ?? DEFAULT_TIMEOUT_MS
    this.onSessionExpired = opts.onSessionExpired
    this.onPasswordNotSet = opts.onPasswordNotSet
  }

  url(path: string, query?: Record<string, QueryValue>): string {
    let url = this.baseUrl + path
    if (query) {
      const params = new URLSearchParams()
      for (const [k, v] of Object.entries(query)) {
        if (v === undefined || v === null || v === '') continue
        params.append(k, String(v))
      }
      const qs = params.toString()
      if (qs) url += '?' + qs
    }
    return url
  }

  get<T>(path: string, opts?: RequestOptions) {
    return this.request<T>('GET', path, opts)
  }
  post<T>(path: string, body?: unknown, opts?: RequestOptions) {
    return this.request<T>('POST', path, { ...opts, body })
  }
  put<T>(path: string, body?: unknown, opts?: RequestOptions) {
    return this.request<T>('PUT', path, { ...opts, body })
  }
  delete<T>(path: string, opts?: RequestOptions) {
    return this.request<T>('DELETE', path, opts)
  }

  async request<T>(method: Method, path: string, opts: RequestOptions = {}): Promise<T> {
    const headers: Record<string, string> = { Accept: 'application/json' }
    const token = opts.anonymous ? null : this.tokens.get()
    if (token) headers.Authorization = `Bearer ${token}`
    let body: string | FormData | undefined
    // A form goes as multipart; the browser writes its boundary into Content-Type.
    if (opts.body instanceof FormData) body = opts.body
    else if (opts.body !== undefined) {
      headers['Content-Type'] = 'application/json'
      body = JSON.stringify(opts.body)
    }

    const timeoutMs = opts.timeoutMs ?? this.timeoutMs
    const controller = new AbortController()
    let timedOut = false
    const timer = setTimeout(() => {
      timedOut = true
      controller.abort()
    }, timeoutMs)
    const onOuterAbort = () => controller.abort()
    if (opts.signal) {
      if (opts.signal.aborted) controller.abort()
      else opts.signal.addEventListener('abort', onOuterAbort, { once: true })
    }

    let res: Response
    let text: string
    try {
      res = await this.fetchImpl(this.url(path, opts.query), { method, headers, body, signal: controller.signal })
      text = await res.text()
    } catch {
      if (timedOut) {
        throw new ApiError('timeout', `请求超时（${Math.round(timeoutMs / 1000)} 秒未响应），请稍后重试`)
      }
      if (controller.signal.aborted) throw new ApiError('aborted', '请求已取消')
      throw new ApiError('network', '无法连接到服务器，请检查网络或服务是否在运行')
    } finally {
      clearTimeout(timer)
      opts.signal?.removeEventListener('abort', onOuterAbort)
    }

    return this.settle<T>(res, text, opts, token)
  }

  /**
   * Posts a form (or a JSON body) and hands back the response when the server answers with an
   * event stream; any other answer is judged like request() judges it. No
   * time limit: a stream lasts as long as its work, the signal ends it.
   */
  async openStream(path: string, form: FormData | object, signal: AbortSignal): Promise<Response> {
    const headers: Record<string, string> = { Accept: 'text/event-stream, application/json' }
    const token = this.tokens.get()
    if (token) headers.Authorization = `Bearer ${token}`
    // An upload goes as the form; anything else as a JSON body.
    const json = !(form instanceof FormData)
    if (json) headers['Content-Type'] = 'application/json'
    const body = json ? JSON.stringify(form) : form
    let res: Response
    let text: string
    try {
      res = await this.fetchImpl(this.url(path), { method: 'POST', headers, body, signal })
      if ((res.headers.get('Content-Type') ?? '').startsWith('text/event-stream') && res.ok && res.body) return res
      text = await res.text()
    } catch {
      if (signal.aborted) throw new ApiError('aborted', '请求已取消')
      throw new ApiError('network', '无法连接到服务器，请检查网络或服务是否在运行')
    }
    this.settle<unknown>(res, text, {}, token)
    throw new ApiError('bad-response', `服务器返回了无法识别的响应（HTTP ${res.status}）`, res.status)
  }

  private settle<T>(res: Response, text: string, opts: RequestOptions, token: string | null): T {
    let parsed: unknown
    try {
      parsed = text ? JSON.parse(text) : undefined
    } catch {
      parsed = undefined
    }
    if (!isEnvelope(parsed)) {
      throw new ApiError('bad-response', `服务器返回了无法识别的响应（HTTP ${res.status}）`, res.status)
    }
    if (parsed.code === Code.Ok && res.ok) return parsed.data as T

    const err = new ApiError(
      'api',
      parsed.message || `请求失败（HTTP ${res.status}，代码 ${parsed.code}）`,
      res.status,
      parsed.code === Code.Ok ? Code.Internal : parsed.code,
      isDetails(parsed.data) ? parsed.data : null,
    )
    // 40100 on the anonymous auth endpoints is an answer (a wrong login
    // password). Anywhere else it ends the session, also when no token was
    // sent: another tab logged out and took the shared token with it. A
    // token stored since the request left (a login meanwhile) stays.
    if (err.code === Code.Unauthorized && !opts.anonymous) {
      const now = this.tokens.get()
      if (now === null || now === token) {
        this.tokens.clear()
        this.onSessionExpired?.(err)
      }
    } else if (err.code === Code.PasswordNotSet) {
      this.tokens.clear()
      this.onPasswordNotSet?.(err)
    }
    throw err
  }
}

let shared: ApiClient | null = null

/** The app-wide client; main.ts configures it once with the router hooks. */
export function configureApi(opts: ClientOptions): ApiClient {
  shared = new ApiClient(opts)
  return shared
}

export function apiClient(): ApiClient {
  if (!shared) shared = new ApiClient()
  return shared
}
