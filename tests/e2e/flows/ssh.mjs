// A PostgreSQL connection through the SSH bastion of the test servers: the
// dialog's "SSH 隧道" section with a key file and its passphrase, a test
// that shows the bastion's host key, a save that pins it, then a query
// through the tunnel. The connection is deleted by cleanup(), whatever failed.
import { api, check, freshShell, login } from '../harness.mjs'

const REQUIRED = [
  'LUMIO_TEST_PG_HOST',
  'LUMIO_TEST_PG_PORT',
  'LUMIO_TEST_PG_USER',
  'LUMIO_TEST_PG_PASSWORD',
  'LUMIO_TEST_SSH_HOST',
  'LUMIO_TEST_SSH_PORT',
  'LUMIO_TEST_SSH_USER',
  'LUMIO_TEST_SSH_KEY_SECRET',
  'LUMIO_TEST_SSH_KEY_PASSPHRASE',
  'LUMIO_TEST_SSH_HOST_KEY',
]
const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const name = `经跳板机 ${suffix}`
let session = null

export default async function sshFlow({ flow, page, env, shot }) {
  const e = process.env
  await flow.step('the bastion is configured', async () => {
    const missing = REQUIRED.filter((k) => !e[k])
    check(!missing.length, `missing ${missing.join(', ')}: source .test-servers/env (bash scripts/testdb.sh start)`)
    session = await login(env)
    await freshShell(page, env.base, session.token)
  })

  await flow.step('a connection through the tunnel tests with a key file and shows the host key', async () => {
    await page.locator('[data-test=new-connection]').first().click()
    const dialog = page.locator('[data-test=connection-dialog]')
    await dialog.waitFor()
    await dialog.getByText('PostgreSQL', { exact: true }).click()
    const fields = {
      name,
      host: e.LUMIO_TEST_PG_HOST,
      port: e.LUMIO_TEST_PG_PORT,
      username: e.LUMIO_TEST_PG_USER,
      password: e.LUMIO_TEST_PG_PASSWORD,
      database: 'lumio_test',
    }
    for (const [field, value] of Object.entries(fields)) await dialog.locator(`input[name=${field}]`).fill(String(value))
    await dialog.locator('[data-test=ssh-enabled]').click()
    await dialog.locator('input[name=ssh-host]').fill(e.LUMIO_TEST_SSH_HOST)
    await dialog.locator('input[name=ssh-port]').fill(e.LUMIO_TEST_SSH_PORT)
    await dialog.locator('input[name=ssh-user]').fill(e.LUMIO_TEST_SSH_USER)
    await dialog.locator('[data-test=ssh-key-file]').setInputFiles(e.LUMIO_TEST_SSH_KEY_SECRET)
    await dialog.locator('[data-test=ssh-key-state]', { hasText: '已载入' }).waitFor()
    await dialog.locator('input[name=ssh-passphrase]').fill(e.LUMIO_TEST_SSH_KEY_PASSPHRASE)
    check((await dialog.locator('[data-test=ssh-host-key]').innerText()).includes('尚未确认'), 'a new connection has no pinned key')

    await dialog.locator('[data-test=test-connection]').click()
    const result = dialog.locator('[data-test=test-result]')
    await result.waitFor()
    const text = await result.innerText()
    check(!(await result.getAttribute('class')).includes('error'), `test failed: ${text}`)
    check(text.includes('经 SSH 隧道') && text.includes(e.LUMIO_TEST_SSH_HOST_KEY), `the answer names no host key: ${text}`)
    const shown = await dialog.locator('[data-test=ssh-host-key]').innerText()
    check(shown.trim() === e.LUMIO_TEST_SSH_HOST_KEY, `the dialog shows ${shown}`)
    await shot('60-ssh-tunnel-dialog')
  })

  await flow.step('saving pins the host key, keeps the secrets inside, and queries go through the tunnel', async () => {
    const dialog = page.locator('[data-test=connection-dialog]')
    await dialog.locator('[data-test=save-connection]').click()
    await dialog.waitFor({ state: 'hidden' })
    await page.locator('.n-tree-node', { hasText: name }).first().waitFor()
    const saved = (await api(session, 'GET', '/connections')).find((c) => c.name === name)
    check(saved, 'the connection was not saved')
    check(saved.ssh.host_key === e.LUMIO_TEST_SSH_HOST_KEY, `pinned ${saved.ssh.host_key}`)
    check(saved.ssh.has_private_key && saved.ssh.has_passphrase, 'the key or its passphrase was lost')
    check(!JSON.stringify(saved).includes(e.LUMIO_TEST_SSH_KEY_PASSPHRASE), 'the view shows the passphrase')
    const r = await api(session, 'POST', `/connections/${saved.id}/query`, { sql: 'SELECT 41 + 1 AS answer', database: '' })
    check(JSON.stringify(r).includes('42'), `query through the tunnel: ${JSON.stringify(r).slice(0, 200)}`)
  })
}

export async function cleanup(env) {
  const s = session ?? (await login(env))
  const found = (await api(s, 'GET', '/connections')).find((c) => c.name === name)
  if (found) await api(s, 'DELETE', `/connections/${found.id}`)
}
