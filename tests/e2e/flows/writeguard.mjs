// A second lumio configured without write SQL: the SQL editor shows the
// server's refusal in place, while reads still run.
import { check, startLumio } from '../harness.mjs'

const GUARD = '当前配置禁止执行写操作 SQL（server.allow_write_sql = false）'

async function api(base, method, path, { token, body } = {}) {
  const headers = {}
  if (token) headers.Authorization = `Bearer ${token}`
  if (body) headers['Content-Type'] = 'application/json'
  const res = await fetch(`${base}/api/v1${path}`, { method, headers, body: body && JSON.stringify(body) })
  const out = await res.json()
  if (out.code !== 0) throw new Error(`${method} ${path}: ${out.message}`)
  return out.data
}

export default async function writeGuardFlow({ flow, page, exe, shot, browser }) {
  let guarded
  try {
    await flow.step('the SQL editor shows the write guard of a read-only configuration', async () => {
      const e = process.env
      check(e.LUMIO_TEST_PG_HOST, 'LUMIO_TEST_PG_* not set: source .test-servers/env')
      guarded = await startLumio(exe, { extraServer: 'allow_write_sql = false' })
      const { token } = await api(guarded.base, 'POST', '/auth/setup', { body: { password: 'guard1' } })
      const conn = await api(guarded.base, 'POST', '/connections', {
        token,
        body: {
          name: 'PG 只读',
          engine: 'postgres',
          host: e.LUMIO_TEST_PG_HOST,
          port: Number(e.LUMIO_TEST_PG_PORT),
          username: e.LUMIO_TEST_PG_USER,
          password: e.LUMIO_TEST_PG_PASSWORD,
          database: 'lumio_test',
          params: {},
          description: '',
        },
      })
      // Another port is another origin: the token goes into its own storage.
      await page.goto(guarded.base + '/login')
      await page.evaluate((t) => localStorage.setItem('lumio.token', t), token)
      await page.goto(guarded.base + '/')
      await page.locator('[data-test=shell]').waitFor()
      await page.locator(`[data-node-key="c:${conn.id}"]`).click({ button: 'right' })
      await page.locator('.n-dropdown-option').getByText('新建查询', { exact: true }).click()
      const tab = page.locator('.n-tab-pane:visible [data-test=sql-tab]')
      await tab.locator('.cm-content').click()
      browser.expectFailure(`/connections/${conn.id}/query`)
      await page.keyboard.insertText('CREATE TABLE e2e_never_made (id int)')
      await page.keyboard.press('Control+Enter')
      const err = tab.locator('[data-test=sql-error]')
      await err.waitFor()
      check((await err.innerText()).includes(GUARD), `error shown: ${await err.innerText()}`)
      await shot('17-write-guard')
      await page.keyboard.press('ControlOrMeta+a')
      await page.keyboard.insertText('SELECT 1 AS one')
      await page.keyboard.press('Control+Enter')
      await tab.locator('[data-test=sql-summary]').filter({ hasText: '返回 1 行' }).waitFor()
    })
  } finally {
    if (guarded && flow.failed) console.log('--- read-only lumio output ---\n' + guarded.log.join('').slice(-3000))
    await guarded?.stop()
  }
}
