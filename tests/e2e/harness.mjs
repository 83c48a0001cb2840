// Starts a real lumio in a throw-away directory and drives Debian's Chromium
// against it. No browser is ever downloaded: playwright-core only.
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/** A lumio process with its own config and data directory. */
export async function startLumio(exe, { extraServer = '' } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'lumio-e2e-'))
  const port = await freePort()
  const config = join(dir, 'lumio.toml')
  mkdirSync(join(dir, 'data'), { mode: 0o700 })
  writeFileSync(
    config,
    [
      '[server]',
      `listen = "127.0.0.1:${port}"`,
      `data_dir = "${join(dir, 'data')}"`,
      extraServer,
      '',
      '[auth]',
      'password = ""',
      'token_ttl = 24',
      'secret = ""',
      '',
      '[log]',
      'level = "info"',
      'format = "text"',
      '',
    ].join('\n'),
    { mode: 0o600 },
  )
  const log = []
  const proc = spawn(exe, ['-c', config], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] })
  proc.stdout.on('data', (d) => log.push(String(d)))
  proc.stderr.on('data', (d) => log.push(String(d)))
  let exited = null
  proc.on('exit', (code, signal) => {
    exited = { code, signal }
  })

  const base = `http://127.0.0.1:${port}`
  // Bounded wait: 150 tries, 200 ms apart.
  for (let i = 0; i < 150; i++) {
    if (exited) break
    try {
      const res = await fetch(`${base}/api/v1/health`)
      if (res.ok) {
        return {
          base,
          dir,
          config,
          log,
          async stop() {
            if (!exited) {
              proc.kill('SIGTERM')
              for (let j = 0; j < 60 && !exited; j++) await sleep(200)
              if (!exited) proc.kill('SIGKILL')
            }
            rmSync(dir, { recursive: true, force: true })
          },
        }
      }
    } catch {
      /* not listening yet */
    }
    await sleep(200)
  }
  proc.kill('SIGKILL')
  throw new Error(`lumio did not answer /api/v1/health (exit: ${JSON.stringify(exited)})\n${log.join('')}`)
}

/** Chromium with a fresh profile; console errors and page errors are collected. */
export async function openBrowser(profileDir) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1366, height: 820 },
    locale: 'zh-CN',
    colorScheme: 'light',
  })
  const page = context.pages()[0] ?? (await context.newPage())
  const problems = []
  // Requests a step expects to fail (e.g. a wrong password answering 401);
  // Chromium logs those as console errors too. Judged at the end, since a
  // step may learn what to expect after the request went out.
  const expected = new Set()
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return
    problems.push({ text: `console: ${msg.text()}`, url: msg.location()?.url ?? '', resource: msg.text().startsWith('Failed to load resource') })
  })
  page.on('pageerror', (err) => problems.push({ text: `page error: ${err.message}`, url: '', resource: false }))
  const unexpected = () =>
    problems.filter((p) => !(p.resource && [...expected].some((e) => p.url.includes(e)))).map((p) => `${p.text} ${p.url}`)
  return {
    context,
    page,
    unexpected,
    expectFailure: (pathPart) => expected.add(pathPart),
  }
}

/** Runs dependent steps in order; after a failure the rest is skipped. */
export class Flow {
  constructor() {
    this.passed = 0
    this.failed = 0
    this.skipped = 0
    this.broken = false
    // Name and first line of each failure, repeated at the end of the run.
    this.failures = []
  }
  async step(name, fn) {
    if (this.broken) {
      this.skipped++
      console.log(`  - ${name} (skipped)`)
      return
    }
    try {
      await fn()
      this.passed++
      console.log(`  ✓ ${name}`)
    } catch (err) {
      this.failed++
      this.broken = true
      this.failures.push(`${name}: ${String(err?.message ?? err).split('\n')[0]}`)
      console.log(`  ✗ ${name}\n      ${String(err?.stack ?? err).split('\n').join('\n      ')}`)
    }
  }
}

export function check(cond, message) {
  if (!cond) throw new Error(message)
}

/**
 * One call of lumio's API for a flow's own checks and fixtures: the answer's
 * data, or an Error with the server's message. `session.token` is sent when set.
 */
export async function api(session, method, path, body) {
  const headers = {}
  if (session.token) headers.Authorization = `Bearer ${session.token}`
  if (body) headers['Content-Type'] = 'application/json'
  const res = await fetch(`${session.base}/api/v1${path}`, { method, headers, body: body && JSON.stringify(body) })
  const out = await res.json()
  if (out.code !== 0) throw new Error(`${method} ${path}: ${out.message}`)
  return out.data
}

/** `env` with a session of the flow's own: an earlier flow may have ended the shared one. */
export async function login(env) {
  const { token } = await api({ base: env.base }, 'POST', '/auth/login', { password: env.password })
  return { ...env, token }
}

/**
 * Opens the shell with `token` as a new visit would find it: no tabs and no
 * open tree branches left by the flows before (the page keeps both across
 * reloads, and a tab of a table those flows dropped would fail to load).
 */
export async function freshShell(page, base, token) {
  await page.goto(base + '/login')
  await page.evaluate((t) => {
    localStorage.setItem('lumio.token', t)
    localStorage.removeItem('lumio.treeExpanded')
    sessionStorage.removeItem('lumio.workspace')
  }, token)
  await page.goto(base + '/')
  await page.locator('[data-test=shell]').waitFor()
}

/** A node of the connection tree by its key (`c:1`, `d:1:postgres`, ...). */
export const node = (page, key) => page.locator(`[data-node-key="${key}"]`)

/**
 * The tree renders only the rows in view, so a node below others left on a
 * shared test server may need scrolling to; bounded, one screen per try.
 */
export async function reveal(page, key) {
  const n = node(page, key)
  for (let i = 0; i < 40 && !(await n.count()); i++) {
    await page.locator('.tree-wrap').hover()
    await page.mouse.wheel(0, i === 0 ? -1e6 : 400)
    await page.waitForTimeout(50)
  }
  await n.waitFor()
  return n
}

/**
 * Opens a tree branch unless it is open already: the tree keeps its open
 * branches across reloads and logins, so a click could close it instead.
 */
export async function expand(page, key) {
  const n = await reveal(page, key)
  if (!(await n.locator('.n-tree-node-switcher--expanded').count())) await n.click()
  return n
}

/** Picks `item` from a tree node's context menu. */
export async function contextMenu(page, key, item) {
  await (await reveal(page, key)).click({ button: 'right' })
  await page.locator('.n-dropdown-option').getByText(item, { exact: true }).click()
}
