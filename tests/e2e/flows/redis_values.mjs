// Big and binary Redis values in the key detail, against the real test Redis:
// a string that is not UTF-8 shown as hex, edited as hex and read back byte
// for byte with redis-cli; a hash of 5,000 fields paged with "加载更多" and
// one field of a later page changed and another deleted in place; a string
// of 3 MiB downloaded whole through a single-use link. The keys live in a
// logical database of this flow under a prefix unique to the run and are
// deleted by cleanup(), whatever failed.
import { spawnSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { api, check, login, reveal } from '../harness.mjs'

const REQUIRED = ['LUMIO_TEST_REDIS_HOST', 'LUMIO_TEST_REDIS_PORT', 'LUMIO_TEST_REDIS_USER', 'LUMIO_TEST_REDIS_PASSWORD']
const DB = 13
const FIELDS = 5000

const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const P = `e2ev_${suffix}:`
const K = { bin: `${P}bin`, big: `${P}big`, blob: `${P}blob` }
const connName = `Redis 大值 ${suffix}`
const BIN = Buffer.from([0x00, 0xff, 0xfe, 0x80, 0x41, 0x42, 0x0a])
const EDITED = Buffer.from([0x00, 0xff, 0xfe, 0x81, 0x41, 0x42, 0x43, 0x0a])
// 3 MiB of every byte value in turn: past the detail's first MiB, not UTF-8.
const BLOB = Buffer.alloc(3 << 20, 0).map((_, i) => (i * 7) & 0xff)
let saved = { env: null, id: 0 }

/** redis-cli on the flow's database; stdout as bytes. */
function redisCli(args, input) {
  const e = process.env
  const r = spawnSync(
    'redis-cli',
    ['--no-auth-warning', '-h', e.LUMIO_TEST_REDIS_HOST, '-p', e.LUMIO_TEST_REDIS_PORT, '--user', e.LUMIO_TEST_REDIS_USER, '-n', String(DB), ...args],
    { input, env: { ...e, REDISCLI_AUTH: e.LUMIO_TEST_REDIS_PASSWORD }, maxBuffer: 64 << 20 },
  )
  check(r.status === 0, `redis-cli ${args.join(' ')}: ${r.stderr}${r.stdout}`)
  return r.stdout
}

/** One command in RESP, its arguments as bytes. */
function resp(...args) {
  const parts = [Buffer.from(`*${args.length}\r\n`)]
  for (const a of args) {
    const b = Buffer.isBuffer(a) ? a : Buffer.from(a)
    parts.push(Buffer.from(`$${b.length}\r\n`), b, Buffer.from('\r\n'))
  }
  return Buffer.concat(parts)
}

const cliText = (...args) => redisCli(args).toString('utf8').trim()

export async function cleanup() {
  if (!saved.env) return
  redisCli(['--pipe'], resp('UNLINK', ...Object.values(K)))
}

export default async function redisValuesFlow({ flow, page, env, shot }) {
  await flow.step('test servers are configured', async () => {
    const missing = REQUIRED.filter((k) => !process.env[k])
    check(!missing.length, `missing ${missing.join(', ')}: source .test-servers/env (bash scripts/testdb.sh start)`)
    env = await login(env)
  })
  const e = process.env
  const tab = page.locator('.n-tab-pane:visible [data-test=redis-tab]')
  const summary = tab.locator('[data-test=redis-key-summary]')
  const shown = tab.locator('[data-test=redis-detail]')
  const notice = shown.locator('[data-test=redis-truncated]')
  const editor = page.locator('[data-test=redis-key-editor]')
  const elementEditor = page.locator('[data-test=redis-element-editor]')

  async function openKey(key) {
    const input = tab.locator('input[name=pattern]')
    await input.fill(key)
    await input.press('Enter')
    await summary.filter({ hasText: '共 1 个 key，已扫描完' }).waitFor()
    await tab.locator(`.key-row[data-key="${key}"]`).click()
    await shown.locator('[data-test=redis-detail-key]').filter({ hasText: key }).waitFor()
  }

  await flow.step('a binary string, a hash of 5,000 fields and a 3 MiB string', async () => {
    const made = await api(env, 'POST', '/connections', {
      name: connName,
      engine: 'redis',
      host: e.LUMIO_TEST_REDIS_HOST,
      port: Number(e.LUMIO_TEST_REDIS_PORT),
      username: e.LUMIO_TEST_REDIS_USER,
      password: e.LUMIO_TEST_REDIS_PASSWORD,
    })
    saved = { env, id: made.id }
    check(saved.id, 'connection not saved')
    const fields = []
    for (let i = 0; i < FIELDS; i++) fields.push(`f${String(i).padStart(5, '0')}`, `v${i}`)
    const out = redisCli(['--pipe'], Buffer.concat([resp('SET', K.bin, BIN), resp('HSET', K.big, ...fields), resp('SET', K.blob, BLOB)]))
    check(out.toString().includes('errors: 0'), out.toString())
  })

  await flow.step('the logical database of the flow', async () => {
    await page.reload()
    await (await reveal(page, `c:${saved.id}`)).click()
    await tab.waitFor()
    await tab.locator('[data-test=redis-db]').click()
    await tab.locator('[data-test=redis-db] input').fill(`db${DB}`)
    await page.locator('.n-base-select-option').filter({ hasText: new RegExp(`^db${DB}（`) }).click()
  })

  await flow.step('a value that is not UTF-8 shows its own bytes as hex, is edited as hex and stored byte for byte', async () => {
    await openKey(K.bin)
    await shown.locator('[data-test=redis-string-view]').getByText('十六进制').click()
    const value = shown.locator('[data-test=redis-string-value]')
    await value.filter({ hasText: '00000000  00 ff fe 80 41 42 0a' }).waitFor()
    await shown.locator('[data-test=redis-edit]').click()
    await editor.waitFor()
    const hex = editor.locator('textarea[name=redis-value-hex]')
    check((await hex.inputValue()) === '00 ff fe 80 41 42 0a', `the editor opened with ${await hex.inputValue()}`)
    await hex.fill('00 ff fe 81 41 42 43 0a')
    await shot('45-redis-hex-edit')
    await editor.locator('[data-test=redis-save]').click()
    await editor.waitFor({ state: 'hidden' })
    await value.filter({ hasText: '00000000  00 ff fe 81 41 42 43 0a' }).waitFor()
    // --raw prints the bulk string's bytes and one newline.
    const stored = redisCli(['--raw', 'GET', K.bin])
    check(stored.equals(Buffer.concat([EDITED, Buffer.from('\n')])), `stored ${stored.toString('hex')}`)
  })

  await flow.step('a big hash pages with "加载更多"; a field of a later page is changed and another deleted in place', async () => {
    await openKey(K.big)
    await notice.filter({ hasText: `只显示了前 1000 个元素，共 ${FIELDS} 个` }).waitFor()
    await notice.locator('[data-test=redis-load-more]').click()
    await notice.filter({ hasText: /只显示了前 (\d{4}) 个元素/ }).filter({ hasNotText: '前 1000 个' }).waitFor()
    const count = Number((await notice.innerText()).match(/前 (\d+) 个/)[1])
    check(count > 1000 && count < FIELDS, `after one page: ${count} fields shown`)
    // The last rows came with the second page: scroll the table to its end.
    const table = shown.locator('[data-test=redis-value-table]')
    const scroller = table.locator('.n-data-table-base-table-body .v-vl').first()
    await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight))
    const rowAt = (n) => table.locator('tr', { has: page.locator('td', { hasText: new RegExp(`^${n}$`) }) })
    const last = rowAt(count)
    await last.waitFor()
    const field = (await last.locator('td').nth(1).innerText()).trim()
    check(/^f\d{5}$/.test(field), `last row's field ${field}`)
    await last.locator('[data-test=redis-element-edit]').click()
    await elementEditor.waitFor()
    await elementEditor.locator('textarea[name=element-b]').fill('edited later')
    await shot('46-redis-element-edit')
    await elementEditor.locator('[data-test=redis-element-save]').click()
    await elementEditor.waitFor({ state: 'hidden' })
    await last.locator('td', { hasText: 'edited later' }).waitFor()
    check(cliText('HGET', K.big, field) === 'edited later', `stored ${cliText('HGET', K.big, field)}`)
    check(cliText('HLEN', K.big) === String(FIELDS), `HLEN ${cliText('HLEN', K.big)}`)

    const before = rowAt(count - 1)
    const gone = (await before.locator('td').nth(1).innerText()).trim()
    await before.locator('[data-test=redis-element-delete]').click()
    const confirm = page.locator('.n-dialog').filter({ hasText: `确定删除field「${gone}」` })
    await confirm.getByRole('button', { name: '删除' }).click()
    await notice.filter({ hasText: `共 ${FIELDS - 1} 个` }).waitFor()
    check(cliText('HEXISTS', K.big, gone) === '0', `${gone} still stored`)
    check(cliText('HLEN', K.big) === String(FIELDS - 1), `HLEN ${cliText('HLEN', K.big)}`)
    // The rest of the pages: every field once, then the whole-key editor unlocks.
    for (let pages = 0; (await notice.count()) && pages < 20; pages++) {
      const was = await notice.innerText()
      await notice.locator('[data-test=redis-load-more]').click()
      // Until the page is in: the notice counts more, or is gone.
      for (const until = Date.now() + 30_000; Date.now() < until; await page.waitForTimeout(100))
        if (!(await notice.count()) || (await notice.innerText()) !== was) break
    }
    await notice.waitFor({ state: 'detached' })
    const d = await api(env, 'POST', `/connections/${saved.id}/redis/key/detail`, { db: DB, key: K.big })
    check(d.length === FIELDS - 1, `the key holds ${d.length} fields`)
    check(!(await shown.locator('[data-test=redis-edit]').isDisabled()), 'the whole hash is loaded but cannot be edited')
  })

  await flow.step('a 3 MiB string downloads whole through a single-use link', async () => {
    await openKey(K.blob)
    await notice.locator('[data-test=redis-download]').waitFor()
    const [file] = await Promise.all([page.waitForEvent('download'), notice.locator('[data-test=redis-download]').click()])
    check(file.url().includes('/api/v1/redis/download?ticket='), `downloaded from ${file.url()}`)
    check(file.suggestedFilename() === `${K.blob.replace(/:/g, '_')}.bin`, `file name ${file.suggestedFilename()}`)
    const bytes = readFileSync(await file.path())
    check(bytes.equals(BLOB), `downloaded ${bytes.length} bytes, differ from the value`)
  })
}
