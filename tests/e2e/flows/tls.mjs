// A PostgreSQL connection over verify-full TLS made in the dialog: the CA is
// picked from a file, the test shows the TLS version, the connection is
// saved and its tables are listed; then a CA that signed nothing is refused
// with a clear message. The connection is deleted by cleanup(), whatever failed.
import { join } from 'node:path'
import { api, check, freshShell, login } from '../harness.mjs'

const REQUIRED = ['LUMIO_TEST_PG_HOST', 'LUMIO_TEST_PG_PORT', 'LUMIO_TEST_PG_USER', 'LUMIO_TEST_PG_PASSWORD', 'LUMIO_TEST_TLS_DIR']
const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const connName = `PG TLS ${suffix}`
const saved = { env: null, id: 0 }

async function testIn(dialog) {
  await dialog.locator('[data-test=test-connection]').click()
  const result = dialog.locator('[data-test=test-result]')
  await result.waitFor()
  return { text: await result.innerText(), failed: (await result.getAttribute('class')).includes('error') }
}

export default async function tlsFlow({ flow, page, env, browser }) {
  const e = process.env
  await flow.step('test servers with TLS are configured', async () => {
    const missing = REQUIRED.filter((k) => !e[k])
    check(!missing.length, `missing ${missing.join(', ')}: source .test-servers/env (bash scripts/testdb.sh start)`)
    saved.env = await login(env)
    await freshShell(page, env.base, saved.env.token)
  })

  await flow.step('a verify-full TLS connection is tested and saved from the dialog', async () => {
    await page.locator('[data-test=new-connection]').first().click()
    const dialog = page.locator('[data-test=connection-dialog]')
    await dialog.waitFor()
    await dialog.getByText('PostgreSQL', { exact: true }).click()
    const fields = {
      name: connName,
      host: e.LUMIO_TEST_PG_HOST,
      port: e.LUMIO_TEST_PG_PORT,
      username: e.LUMIO_TEST_PG_USER,
      password: e.LUMIO_TEST_PG_PASSWORD,
    }
    for (const [name, value] of Object.entries(fields)) await dialog.locator(`input[name=${name}]`).fill(String(value))
    await dialog.locator('[data-test=tls-mode]').click()
    await page.locator('.n-base-select-option', { hasText: '校验 CA 和主机名' }).click()

    // A CA that signed nothing: refused, saying why (the browser logs the 400).
    browser.expectFailure('/connections/validate')
    await dialog.locator('[data-test=tls-ca-file]').setInputFiles(join(e.LUMIO_TEST_TLS_DIR, 'other-ca.pem'))
    await page.waitForFunction(() => document.querySelector('textarea[name=tls_ca_cert]')?.value.includes('BEGIN CERTIFICATE'))
    const refused = await testIn(dialog)
    check(refused.text.includes('失败') && refused.text.includes('未知 CA'), `an unknown CA was not refused clearly: ${refused.text}`)

    const other = await dialog.locator('textarea[name=tls_ca_cert]').inputValue()
    await dialog.locator('[data-test=tls-ca-file]').setInputFiles(join(e.LUMIO_TEST_TLS_DIR, 'ca.pem'))
    await page.waitForFunction((before) => document.querySelector('textarea[name=tls_ca_cert]')?.value !== before, other)
    const ok = await testIn(dialog)
    check(!ok.failed && /TLS：TLSv1\.\d/.test(ok.text), `the test did not report TLS: ${ok.text}`)

    await dialog.locator('[data-test=save-connection]').click()
    await dialog.waitFor({ state: 'hidden' })
    await page.locator('.n-tree-node', { hasText: connName }).first().waitFor()
    const list = await api(saved.env, 'GET', '/connections')
    const c = list.find((x) => x.name === connName)
    check(c && c.tls?.mode === 'verify-full' && c.tls.ca_cert.includes('BEGIN CERTIFICATE'), 'TLS settings not saved')
    saved.id = c.id
  })

  await flow.step('the saved TLS connection browses as usual', async () => {
    const dbs = await api(saved.env, 'GET', `/connections/${saved.id}/databases`)
    check(dbs.some((d) => d.name === 'postgres'), `databases over TLS: ${JSON.stringify(dbs)}`)
    const tested = await api(saved.env, 'POST', `/connections/${saved.id}/test`)
    check(tested.tls?.version?.startsWith('TLSv1.'), `the saved connection's test: ${JSON.stringify(tested)}`)
  })
}

export async function cleanup() {
  if (saved.id) await api(saved.env, 'DELETE', `/connections/${saved.id}`)
}
