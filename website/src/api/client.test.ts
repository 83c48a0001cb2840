import { describe, expect, it, vi, afterEach } from 'vitest'
import { ApiClient, type ClientOptions } from './client'
import { ApiError, Code } from './errors'
import { memoryTokenStore } from './tokens'

interface Call {
  url: string
  init: RequestInit
}

function reply(status: number, body: unknown): Response {
  const text = typeof body === 'string' ? body : JSON.stringify(body)
  return new Response(text, { status, headers: { 'Content-Type': 'application/json; charset=utf-8' } })
}

function setup(respond: (call: Call) => Response | Promise<Response>, opts: Partial<ClientOptions> = {}, token: string | null = 'tok') {
  const calls: Call[] = []
  const tokens = memoryTokenStore(token)
  const onSessionExpired = vi.fn()
  const onPasswordNotSet = vi.fn()
  const client = new ApiClient({
    tokens,
    onSessionExpired,
    onPasswordNotSet,
    fetch: async (input, init = {}) => {
      const call = { url: String(input), init }
      calls.push(call)
      return respond(call)
    },
    ...opts,
  })
  return { client, calls, tokens, onSessionExpired, onPasswordNotSet }
}

async function failure(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p
  } catch (e) {
    expect(e).toBeInstanceOf(ApiError)
    return e as ApiError
  }
  throw new Error('expected the request to fail')
}

describe('ApiClient requests', () => {
  it('sends the bearer token, JSON body and query, and resolves to data', async () => {
    const { client, calls } = setup(() => reply(200, { code: 0, message: 'ok', data: { id: 7 } }))
    const data = await client.request<{ id: number }>('POST', '/connections/7/rows', {
      query: { database: 'shop', schema: '', table: 'a b&c', page: 2, filter: undefined },
      body: { values: { n: 1 } },
    })
    expect(data).toEqual({ id: 7 })
    const [call] = calls
    expect(call!.url).toBe('/api/v1/connections/7/rows?database=shop&table=a+b%26c&page=2')
    const headers = call!.init.headers as Record<string, string>
    expect(headers.Authorization).toBe('Bearer tok')
    expect(headers['Content-Type']).toBe('application/json')
    expect(call!.init.body).toBe('{"values":{"n":1}}')
  })

  it('leaves the token out of anonymous requests and resolves a missing data member to undefined', async () => {
    const { client, calls } = setup(() => reply(200, { code: 0, message: 'ok' }))
    await expect(client.post('/auth/login', { password: 'x' }, { anonymous: true })).resolves.toBeUndefined()
    expect((calls[0]!.init.headers as Record<string, string>).Authorization).toBeUndefined()
  })
})

describe('ApiClient failures', () => {
  it.each([
    { name: 'validation', status: 400, code: Code.BadRequest, message: '连接名称不能为空' },
    { name: 'not found', status: 404, code: Code.NotFound, message: '接口不存在' },
    { name: 'internal', status: 500, code: Code.Internal, message: '服务内部错误: disk full' },
  ])('$name: rejects with the server message and code, session untouched', async ({ status, code, message }) => {
    const { client, tokens, onSessionExpired, onPasswordNotSet } = setup(() => reply(status, { code, message }))
    const err = await failure(client.get('/connections'))
    expect(err).toMatchObject({ kind: 'api', status, code, message })
    expect(tokens.get()).toBe('tok')
    expect(onSessionExpired).not.toHaveBeenCalled()
    expect(onPasswordNotSet).not.toHaveBeenCalled()
  })

  it('40100 on a request that carried a token clears it and reports the expired session', async () => {
    const { client, tokens, onSessionExpired } = setup(() =>
      reply(401, { code: 40100, message: '登录状态已失效，请重新登录' }),
    )
    const err = await failure(client.get('/connections'))
    expect(err.isUnauthorized).toBe(true)
    expect(err.message).toBe('登录状态已失效，请重新登录')
    expect(tokens.get()).toBeNull()
    expect(onSessionExpired).toHaveBeenCalledWith(err)
  })

  it('40100 on a request without a token (another tab logged out) also ends the session', async () => {
    const { client, onSessionExpired } = setup(() => reply(401, { code: 40100, message: '登录状态已失效，请重新登录' }), {}, null)
    const err = await failure(client.get('/connections/1/rows'))
    expect(onSessionExpired).toHaveBeenCalledWith(err)
  })

  it('40100 for a token replaced while the request was out keeps the new session', async () => {
    const { client, tokens, onSessionExpired } = setup(() => {
      tokens.set('fresh')
      return reply(401, { code: 40100, message: '登录状态已失效，请重新登录' })
    })
    await failure(client.get('/connections'))
    expect(tokens.get()).toBe('fresh')
    expect(onSessionExpired).not.toHaveBeenCalled()
  })

  it('40100 for a wrong login password is only an error, not an expired session', async () => {
    const { client, tokens, onSessionExpired } = setup(() => reply(401, { code: 40100, message: '密码错误' }))
    const err = await failure(client.post('/auth/login', { password: 'bad' }, { anonymous: true }))
    expect(err.message).toBe('密码错误')
    expect(onSessionExpired).not.toHaveBeenCalled()
    expect(tokens.get()).toBe('tok')
  })

  it('40101 sends the user to password set-up', async () => {
    const { client, onPasswordNotSet, onSessionExpired } = setup(() =>
      reply(401, { code: 40101, message: '尚未设置登录密码，请先设置密码' }),
    )
    const err = await failure(client.get('/connections'))
    expect(err.isPasswordNotSet).toBe(true)
    expect(onPasswordNotSet).toHaveBeenCalledWith(err)
    expect(onSessionExpired).not.toHaveBeenCalled()
  })

  it.each([
    { name: 'HTML error page', status: 502, body: '<html>Bad Gateway</html>' },
    { name: 'empty body', status: 200, body: '' },
    { name: 'JSON without envelope', status: 200, body: '[1,2]' },
  ])('$name: rejects as bad-response with the status', async ({ status, body }) => {
    const { client } = setup(() => new Response(body, { status }))
    const err = await failure(client.get('/health'))
    expect(err.kind).toBe('bad-response')
    expect(err.status).toBe(status)
    expect(err.message).toContain(`HTTP ${status}`)
  })

  it('a non-zero code inside a 200 answer is still an error', async () => {
    const { client } = setup(() => reply(200, { code: 40000, message: 'odd' }))
    expect(await failure(client.get('/x'))).toMatchObject({ kind: 'api', code: 40000, message: 'odd' })
  })

  it('an unreachable server rejects as a network error', async () => {
    const { client } = setup(() => Promise.reject(new TypeError('Failed to fetch')))
    const err = await failure(client.get('/health'))
    expect(err.kind).toBe('network')
    expect(err.status).toBe(0)
  })
})

describe('ApiClient time limits and cancellation', () => {
  afterEach(() => {
    vi.useRealTimers()
  })

  // A fetch that never answers but honours its abort signal, like the browser's.
  const hanging = (call: Call) =>
    new Promise<Response>((_, reject) => {
      call.init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
    })

  it('aborts a request that outlives its time limit', async () => {
    vi.useFakeTimers()
    const { client } = setup(hanging, { timeoutMs: 5000 })
    const pending = failure(client.get('/connections/1/tables'))
    await vi.advanceTimersByTimeAsync(5000)
    const err = await pending
    expect(err.kind).toBe('timeout')
    expect(err.message).toContain('5 秒')
  })

  it('a per-request limit overrides the default', async () => {
    vi.useFakeTimers()
    const { client } = setup(hanging, { timeoutMs: 1000 })
    let settled = false
    const pending = failure(client.get('/x', { timeoutMs: 3000 })).finally(() => {
      settled = true
    })
    await vi.advanceTimersByTimeAsync(1000)
    expect(settled).toBe(false)
    await vi.advanceTimersByTimeAsync(2000)
    expect((await pending).kind).toBe('timeout')
  })

  it('an outer abort signal cancels the request', async () => {
    const { client } = setup(hanging)
    const outer = new AbortController()
    const pending = failure(client.get('/x', { signal: outer.signal }))
    outer.abort()
    expect((await pending).kind).toBe('aborted')
  })
})

describe('ApiClient forms and streams', () => {
  it('sends a form as multipart, leaving Content-Type to the browser', async () => {
    const { client, calls } = setup(() => reply(200, { code: 0, message: 'ok', data: 1 }))
    const form = new FormData()
    form.append('database', 'shop')
    await client.post('/connections/1/sql-file/preview', form)
    const headers = calls[0]!.init.headers as Record<string, string>
    expect(calls[0]!.init.body).toBe(form)
    expect(headers['Content-Type']).toBeUndefined()
  })

  it('hands back an event stream and turns any other answer into the server message', async () => {
    const stream = () =>
      new Response('event: start\ndata: {}\n\n', { status: 200, headers: { 'Content-Type': 'text/event-stream; charset=utf-8' } })
    const refusal = () => reply(400, { code: Code.BadRequest, message: '文件里没有可执行的 SQL 语句' })
    const signal = new AbortController().signal

    const ok = setup(stream)
    const res = await ok.client.openStream('/x', new FormData(), signal)
    expect(await res.text()).toBe('event: start\ndata: {}\n\n')

    const refused = setup(refusal)
    const err = await failure(refused.client.openStream('/x', new FormData(), signal))
    expect([err.kind, err.status, err.message]).toEqual(['api', 400, '文件里没有可执行的 SQL 语句'])

    const expired = setup(() => reply(401, { code: Code.Unauthorized, message: '登录已过期' }))
    await failure(expired.client.openStream('/x', new FormData(), signal))
    expect(expired.onSessionExpired).toHaveBeenCalledOnce()

    const json200 = setup(() => reply(200, { code: 0, message: 'ok', data: null }))
    expect((await failure(json200.client.openStream('/x', new FormData(), signal))).kind).toBe('bad-response')
  })
})
