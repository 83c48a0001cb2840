// The Redis workspace against the real test Redis: a connection made in the
// dialog → browsing a logical database by pattern → every type's detail →
// editing each writable type, TTL, rename, delete → the command console.
// Keys live in one logical database under a prefix unique to this run and
// are deleted by cleanup(), whatever failed.
import { spawnSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { api, check, login, reveal } from '../harness.mjs'

const REQUIRED = ['LUMIO_TEST_REDIS_HOST', 'LUMIO_TEST_REDIS_PORT', 'LUMIO_TEST_REDIS_USER', 'LUMIO_TEST_REDIS_PASSWORD']
const DB = 14
// Where the exported commands are replayed with redis-cli.
const REPLAY_DB = 15
const LONG_LIST = 1500
const FILLERS = 30

const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const P = `e2e:${suffix}:`
const K = {
  str: `${P}str`,
  json: `${P}json`,
  hash: `${P}hash`,
  list: `${P}list`,
  long: `${P}long`,
  set: `${P}set`,
  zset: `${P}zset`,
  stream: `${P}stream`,
  made: `${P}made`,
  renamed: `${P}renamed`,
  console: `${P}console`,
}
const connName = `Redis 测试 ${suffix}`
let saved = { env: null, id: 0 }


/** One command on the test database; the reply's cells. */
const redisOn = async (env, db, ...args) =>
  (await api(env, 'POST', `/connections/${saved.id}/redis/command`, { db, args })).rows.map((r) => r[0])
const redis = (env, ...args) => redisOn(env, DB, ...args)
const detail = (env, key, db = DB) => api(env, 'GET', `/connections/${saved.id}/redis/key?db=${db}&key=${encodeURIComponent(key)}`)

export async function cleanup() {
  const { env, id } = saved
  if (!env || !id) return
  for (const db of [DB, REPLAY_DB]) {
    const keys = await redisOn(env, db, 'KEYS', `${P}*`)
    if (keys.length && keys[0] !== '(empty)') await redisOn(env, db, 'DEL', ...keys)
  }
}

export default async function redisFlow({ flow, page, env, shot, browser }) {
  await flow.step('test servers are configured', async () => {
    const missing = REQUIRED.filter((k) => !process.env[k])
    check(!missing.length, `missing ${missing.join(', ')}: source .test-servers/env (bash scripts/testdb.sh start)`)
    check(env.password, 'no password from the auth flow')
    env = await login(env)
  })
  const e = process.env
  const tab = page.locator('.n-tab-pane:visible [data-test=redis-tab]')
  const summary = tab.locator('[data-test=redis-key-summary]')
  const row = (key) => tab.locator(`.key-row[data-key="${key}"]`)
  const shown = tab.locator('[data-test=redis-detail]')
  const editor = page.locator('[data-test=redis-key-editor]')

  async function searchFor(pattern) {
    const input = tab.locator('input[name=pattern]')
    await input.fill(pattern)
    await input.press('Enter')
  }

  /** Lists exactly this key and opens its detail. */
  async function openKey(key) {
    await searchFor(key)
    await summary.filter({ hasText: '共 1 个 key，已扫描完' }).waitFor()
    await row(key).click()
    await shown.locator('[data-test=redis-detail-key]').filter({ hasText: key }).waitFor()
  }

  async function editAndSave(fill) {
    await shown.locator('[data-test=redis-edit]').click()
    await editor.waitFor()
    await fill()
    await editor.locator('[data-test=redis-save]').click()
    await editor.waitFor({ state: 'hidden' })
  }

  await flow.step('create a Redis connection after a successful test', async () => {
    await page.locator('[data-test=new-connection]').first().click()
    const dialog = page.locator('[data-test=connection-dialog]')
    await dialog.waitFor()
    await dialog.getByText('Redis', { exact: true }).click()
    const fields = {
      name: connName,
      host: e.LUMIO_TEST_REDIS_HOST,
      port: e.LUMIO_TEST_REDIS_PORT,
      username: e.LUMIO_TEST_REDIS_USER,
      password: e.LUMIO_TEST_REDIS_PASSWORD,
    }
    for (const [name, value] of Object.entries(fields)) await dialog.locator(`input[name=${name}]`).fill(String(value))
    await dialog.locator('[data-test=test-connection]').click()
    const result = dialog.locator('[data-test=test-result]')
    await result.waitFor()
    check(!(await result.getAttribute('class')).includes('error'), `test failed: ${await result.innerText()}`)
    await dialog.locator('[data-test=save-connection]').click()
    await dialog.waitFor({ state: 'hidden' })
    const list = await api(env, 'GET', '/connections')
    saved = { env, id: list.find((c) => c.name === connName)?.id }
    check(saved.id, 'connection not saved')
  })

  await flow.step('fixture keys of every type', async () => {
    await redis(env, 'SET', K.str, 'hello')
    await redis(env, 'SET', K.json, '{"name":"lumio","tags":["a","b"]}')
    await redis(env, 'HSET', K.hash, 'f1', 'v1', 'f2', 'v2')
    await redis(env, 'RPUSH', K.list, 'a', 'b', 'c')
    await redis(env, 'RPUSH', K.long, ...Array.from({ length: LONG_LIST }, (_, i) => `item-${i}`))
    await redis(env, 'SADD', K.set, 'a', 'b', 'c')
    await redis(env, 'ZADD', K.zset, '1', 'one', '2', 'two')
    await redis(env, 'XADD', K.stream, '1-1', 'event', 'login', 'user', 'ann')
    for (let i = 0; i < FILLERS; i++) await redis(env, 'SET', `${P}n:${i}`, String(i), 'EX', '3600')
  })

  await flow.step('a click on the connection opens its key browser', async () => {
    // Earlier flows may have left the virtual tree scrolled past the new node.
    await (await reveal(page, `c:${saved.id}`)).click()
    await tab.waitFor()
  })

  await flow.step('the database picker shows key counts and switches the database', async () => {
    const [size] = await redis(env, 'DBSIZE')
    await tab.locator('[data-test=redis-db]').click()
    await tab.locator('[data-test=redis-db] input').fill(`db${DB}`)
    const option = page.locator('.n-base-select-option').filter({ hasText: `db${DB}（${size}）` })
    await option.click()
    await summary.filter({ hasText: /共 \d+ 个 key|已加载/ }).waitFor()
  })

  await flow.step('a pattern lists only the matching keys, with type and TTL', async () => {
    await searchFor(`${P}n:*`)
    await summary.filter({ hasText: `共 ${FILLERS} 个 key，已扫描完` }).waitFor()
    const first = tab.locator('.key-row').first()
    check((await first.locator('.badge').innerText()).trim() === 'string', 'type badge')
    check(/分|小时/.test(await first.locator('.key-ttl').innerText()), `TTL shown as ${await first.locator('.key-ttl').innerText()}`)
    await searchFor(`${P}*`)
    await summary.filter({ hasText: `共 ${FILLERS + 8} 个 key，已扫描完` }).waitFor()
    await shot('40-redis-keys')
  })

  await flow.step('a JSON string shows as JSON, text and hex', async () => {
    await openKey(K.json)
    const value = shown.locator('[data-test=redis-string-value]')
    await value.filter({ hasText: '"name": "lumio"' }).waitFor()
    await shown.locator('[data-test=redis-string-view]').getByText('十六进制').click()
    await value.filter({ hasText: '00000000  7b 22 6e 61 6d 65 22 3a' }).waitFor()
    await shown.locator('[data-test=redis-string-view]').getByText('文本').click()
    await value.filter({ hasText: '{"name":"lumio","tags":["a","b"]}' }).waitFor()
    await shot('41-redis-string-json')
  })

  await flow.step('a long list shows its first 1000 elements with the truncation notice, and cannot be edited', async () => {
    await openKey(K.long)
    const notice = shown.locator('[data-test=redis-truncated]')
    await notice.waitFor()
    check((await notice.innerText()).includes(`只显示了前 1000 个元素，共 ${LONG_LIST} 个`), `notice: ${await notice.innerText()}`)
    check(await shown.locator('[data-test=redis-edit]').isDisabled(), 'a truncated list can be edited')
    await shot('42-redis-list-truncated')
  })

  await flow.step('a stream shows as a table of entries', async () => {
    await openKey(K.stream)
    const table = shown.locator('[data-test=redis-value-table]')
    await table.locator('th', { hasText: 'event' }).waitFor()
    await table.locator('td', { hasText: '1-1' }).waitFor()
    await table.locator('td', { hasText: 'login' }).waitFor()
    check(await shown.locator('[data-test=redis-edit]').isDisabled(), 'a stream can be edited')
  })

  await flow.step('edit a string', async () => {
    await openKey(K.str)
    await editAndSave(() => editor.locator('textarea[name=redis-value]').fill('changed 值\nline 2'))
    await shown.locator('[data-test=redis-string-value]').filter({ hasText: 'changed 值' }).waitFor()
    const [v] = await redis(env, 'GET', K.str)
    check(v === 'changed 值\nline 2', `stored ${JSON.stringify(v)}`)
  })

  await flow.step('edit a hash: change, add and remove fields', async () => {
    await openKey(K.hash)
    await editAndSave(async () => {
      await editor.locator('input[name=row-b-0]').fill('v1x')
      await editor.locator('[aria-label="删除第 2 行"]').click()
      await editor.locator('[data-test=redis-add-row]').click()
      await editor.locator('input[name=row-a-1]').fill('f3')
      await editor.locator('input[name=row-b-1]').fill('v3')
    })
    await shown.locator('td', { hasText: 'v1x' }).waitFor()
    const d = await detail(env, K.hash)
    check(JSON.stringify(d.value) === JSON.stringify({ f1: 'v1x', f3: 'v3' }), `stored ${JSON.stringify(d.value)}`)
  })

  await flow.step('edit a list keeps the order', async () => {
    await openKey(K.list)
    await editAndSave(async () => {
      await editor.locator('input[name=row-a-1]').fill('B')
      await editor.locator('[data-test=redis-add-row]').click()
      await editor.locator('input[name=row-a-3]').fill('d')
    })
    await shown.locator('td', { hasText: /^B$/ }).waitFor()
    const items = await redis(env, 'LRANGE', K.list, '0', '-1')
    check(JSON.stringify(items) === JSON.stringify(['a', 'B', 'c', 'd']), `stored ${JSON.stringify(items)}`)
  })

  await flow.step('edit a set', async () => {
    await openKey(K.set)
    await editAndSave(async () => {
      await editor.locator('[data-test=redis-add-row]').click()
      await editor.locator('input[name=row-a-3]').fill('新成员')
    })
    await shown.locator('td', { hasText: '新成员' }).waitFor()
    const members = (await redis(env, 'SMEMBERS', K.set)).sort()
    check(JSON.stringify(members) === JSON.stringify(['a', 'b', 'c', '新成员']), `stored ${JSON.stringify(members)}`)
  })

  await flow.step('edit a sorted set score; a score that is no number is refused in place', async () => {
    await openKey(K.zset)
    await shown.locator('[data-test=redis-edit]').click()
    await editor.waitFor()
    await editor.locator('input[name=row-b-0]').fill('abc')
    await editor.locator('[data-test=redis-save]').click()
    await editor.locator('[data-test=redis-editor-error]').filter({ hasText: 'member one 的分数不是数字：abc' }).waitFor()
    await editor.locator('input[name=row-b-0]').fill('5.5')
    await editor.locator('[data-test=redis-save]').click()
    await editor.waitFor({ state: 'hidden' })
    const d = await detail(env, K.zset)
    const want = [{ member: 'two', score: 2 }, { member: 'one', score: 5.5 }]
    check(JSON.stringify(d.value) === JSON.stringify(want), `stored ${JSON.stringify(d.value)}`)
  })

  await flow.step('create a hash with a TTL; creating over an existing key asks first', async () => {
    await tab.locator('[data-test=redis-new-key]').click()
    await editor.waitFor()
    await editor.locator('input[name=redis-key]').fill(K.made)
    await editor.getByText('hash', { exact: true }).click()
    await editor.locator('input[name=row-a-0]').fill('owner')
    await editor.locator('input[name=row-b-0]').fill('e2e')
    await editor.locator('input[name=redis-ttl]').fill('300')
    await shot('43-redis-new-key')
    await editor.locator('[data-test=redis-save]').click()
    await editor.waitFor({ state: 'hidden' })
    await shown.locator('[data-test=redis-detail-key]').filter({ hasText: K.made }).waitFor()
    const [type] = await redis(env, 'TYPE', K.made)
    const [ttl] = await redis(env, 'TTL', K.made)
    check(type === 'hash' && Number(ttl) > 0 && Number(ttl) <= 300, `stored ${type} with TTL ${ttl}`)

    await tab.locator('[data-test=redis-new-key]').click()
    await editor.locator('input[name=redis-key]').fill(K.made)
    await editor.locator('textarea[name=redis-value]').fill('over')
    await editor.locator('[data-test=redis-save]').click()
    const confirm = page.locator('.n-dialog').filter({ hasText: '覆盖 key' })
    await confirm.waitFor()
    await confirm.getByRole('button', { name: '取消' }).click()
    await editor.locator('button', { hasText: '取消' }).click()
    await editor.waitFor({ state: 'hidden' })
    const [still] = await redis(env, 'TYPE', K.made)
    check(still === 'hash', `the cancelled overwrite left a ${still}`)
  })

  await flow.step('change the TTL, then remove it', async () => {
    await openKey(K.str)
    const ttlDialog = page.locator('[data-test=redis-ttl-dialog]')
    await shown.locator('[data-test=redis-ttl]').click()
    await ttlDialog.locator('input[name=ttl]').fill('500')
    await ttlDialog.locator('[data-test=confirm]').click()
    await ttlDialog.waitFor({ state: 'hidden' })
    await shown.locator('[data-test=redis-detail-ttl]').filter({ hasText: /TTL：8 分/ }).waitFor()
    const [ttl] = await redis(env, 'TTL', K.str)
    check(Number(ttl) > 400 && Number(ttl) <= 500, `TTL ${ttl}`)
    const [v] = await redis(env, 'GET', K.str)
    check(v === 'changed 值\nline 2', `the value changed with the TTL: ${JSON.stringify(v)}`)

    await shown.locator('[data-test=redis-ttl]').click()
    await ttlDialog.locator('input[name=ttl]').fill('')
    await ttlDialog.locator('[data-test=confirm]').click()
    await ttlDialog.waitFor({ state: 'hidden' })
    await shown.locator('[data-test=redis-detail-ttl]').filter({ hasText: 'TTL：永久' }).waitFor()
    const [none] = await redis(env, 'TTL', K.str)
    check(none === '-1', `TTL after removing it: ${none}`)
  })

  await flow.step('rename a key', async () => {
    await openKey(K.str)
    const dialog = page.locator('[data-test=redis-rename-dialog]')
    await shown.locator('[data-test=redis-rename]').click()
    await dialog.locator('input[name=new-key]').fill(K.renamed)
    await dialog.locator('[data-test=confirm]').click()
    await dialog.waitFor({ state: 'hidden' })
    await shown.locator('[data-test=redis-detail-key]').filter({ hasText: K.renamed }).waitFor()
    const [before, after] = [await redis(env, 'EXISTS', K.str), await redis(env, 'EXISTS', K.renamed)]
    check(before[0] === '0' && after[0] === '1', `exists: old ${before}, new ${after}`)
  })

  await flow.step('delete a key after confirming', async () => {
    await openKey(K.renamed)
    await shown.locator('[data-test=redis-delete]').click()
    const confirm = page.locator('.n-dialog')
    await confirm.getByText(`确定删除 key「${K.renamed}」`).waitFor()
    await confirm.getByRole('button', { name: '删除' }).click()
    await row(K.renamed).waitFor({ state: 'detached' })
    await summary.filter({ hasText: '共 0 个 key' }).waitFor()
    const [n] = await redis(env, 'EXISTS', K.renamed)
    check(n === '0', 'key still stored')
  })

  await flow.step('a key that is not UTF-8 and a key name of a megabyte open, edit and delete by their bytes', async () => {
    const b64 = (bytes) => Buffer.from(bytes).toString('base64url')
    const onBytes = async (...args) =>
      (await api(env, 'POST', `/connections/${saved.id}/redis/command`, { db: DB, args_b64: args.map(b64) })).rows.map((r) => r[0])
    const bin = Buffer.concat([Buffer.from(`${P}bin:`), Buffer.from([0xff, 0xfe])])
    const mb = Buffer.from(`${P}mb:${'k'.repeat(1 << 20)}`)
    for (const [name, key] of [['bin', bin], ['mb', mb]]) {
      await onBytes(Buffer.from('SET'), key, Buffer.from('v1'))
      await searchFor(`${P}${name}:*`)
      await summary.filter({ hasText: '共 1 个 key，已扫描完' }).waitFor()
      const listed = tab.locator('.key-row').first()
      check((await listed.getAttribute('data-key-b64')) === b64(key), `${name}: listed under another name`)
      await listed.click()
      await shown.locator('[data-test=redis-string-value]').filter({ hasText: 'v1' }).waitFor()
      await editAndSave(() => editor.locator('textarea[name=redis-value]').fill(`edited ${name}`))
      await shown.locator('[data-test=redis-string-value]').filter({ hasText: `edited ${name}` }).waitFor()
      const [v] = await onBytes(Buffer.from('GET'), key)
      check(v === `edited ${name}`, `${name}: stored ${JSON.stringify(v)}`)
      await shown.locator('[data-test=redis-delete]').click()
      await page.locator('.n-dialog').getByRole('button', { name: '删除' }).click()
      await listed.waitFor({ state: 'detached' })
      const [n] = await onBytes(Buffer.from('EXISTS'), key)
      check(n === '0', `${name}: key still stored`)
    }
  })

  await flow.step('the console shows rows, errors in red, and recalls commands', async () => {
    browser.expectFailure(`/connections/${saved.id}/redis/command`)
    await tab.locator('.n-tabs-tab', { hasText: '命令行' }).click()
    const consoleBox = tab.locator('[data-test=redis-console]')
    const input = consoleBox.locator('input[name=redis-command]')
    const last = () => consoleBox.locator('[data-test=redis-console-entry]').last()
    await input.fill(`SET ${K.console} "hello world"`)
    await input.press('Enter')
    await last().locator('[data-test=redis-console-row]').filter({ hasText: 'OK' }).waitFor()
    await input.fill(`GET ${K.console}`)
    await input.press('Enter')
    await last().locator('[data-test=redis-console-row]').filter({ hasText: 'hello world' }).waitFor()
    await input.fill(`LRANGE ${K.list} 0 -1`)
    await input.press('Enter')
    await last().locator('[data-test=redis-console-row]').nth(3).filter({ hasText: 'd' }).waitFor()
    check((await last().locator('[data-test=redis-console-row]').count()) === 4, 'LRANGE rows')
    await input.fill(`NOSUCHCOMMAND ${P}x`)
    await input.press('Enter')
    const err = last().locator('[data-test=redis-console-error]')
    await err.waitFor()
    check(/unknown command/i.test(await err.innerText()), `error shown: ${await err.innerText()}`)
    const colour = await err.evaluate((el) => getComputedStyle(el).color)
    check(colour === 'rgb(208, 48, 80)', `error colour ${colour}`)
    await input.press('ArrowUp')
    await input.press('ArrowUp')
    check((await input.inputValue()) === `LRANGE ${K.list} 0 -1`, `history gave ${await input.inputValue()}`)
    await input.press('ArrowDown')
    await input.press('ArrowDown')
    check((await input.inputValue()) === '', `past the newest: ${await input.inputValue()}`)
    await shot('44-redis-console')
  })

  async function download(item) {
    await tab.locator('[data-test=redis-export]').click()
    const [file] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('.n-dropdown-option').getByText(item).click(),
    ])
    return readFileSync(await file.path(), 'utf8')
  }

  await flow.step('export the key list of a search as CSV', async () => {
    await searchFor(`${P}n:*`)
    await summary.filter({ hasText: `共 ${FILLERS} 个 key，已扫描完` }).waitFor()
    const text = await download('当前搜索的 key 列表（CSV）')
    const lines = text.replace(/^\uFEFF/, '').trim().split('\n')
    check(lines.length === FILLERS + 1, `${lines.length} lines: ${lines.slice(0, 3).join(' | ')}`)
    check(lines.slice(1).every((l) => l.startsWith(`${P}n:`) && l.includes(',string,')), `rows: ${lines.slice(1, 3).join(' | ')}`)
  })

  const chosen = [K.json, K.hash, K.list, K.set, K.zset, K.made]
  await flow.step('chosen keys export as Redis commands that redis-cli replays into another database', async () => {
    for (const key of chosen) {
      await searchFor(key)
      await summary.filter({ hasText: '共 1 个 key，已扫描完' }).waitFor()
      await row(key).locator('input.check').check()
    }
    await tab.locator('[data-test=redis-checked]').filter({ hasText: `已选 ${chosen.length} 个` }).waitFor()
    const text = await download('选中 key 的内容（Redis 命令')
    const cli = spawnSync(
      'redis-cli',
      ['-h', e.LUMIO_TEST_REDIS_HOST, '-p', e.LUMIO_TEST_REDIS_PORT, '--user', e.LUMIO_TEST_REDIS_USER, '--pass', e.LUMIO_TEST_REDIS_PASSWORD, '--no-auth-warning', '-n', String(REPLAY_DB)],
      { input: text, encoding: 'utf8' },
    )
    // redis-cli sends the file's "#" comment lines to the server too, which
    // refuses each as an unknown command; every other line must succeed.
    const comments = text.split('\n').filter((l) => l.startsWith('#')).length
    const errors = (cli.stdout + cli.stderr).split('\n').filter((l) => l.includes('ERR'))
    check(
      cli.status === 0 && errors.length === comments && errors.every((l) => l.includes("unknown command '#'")),
      `redis-cli: ${cli.status} ${errors.length} errors for ${comments} comment lines\n${errors.join('\n')}`,
    )
    for (const key of chosen) {
      const [a, b] = [await detail(env, key), await detail(env, key, REPLAY_DB)]
      const same = JSON.stringify({ ...a, ttl: 0, value: a.type === 'set' ? [...a.value].sort() : a.value })
      const back = JSON.stringify({ ...b, ttl: 0, value: b.type === 'set' ? [...b.value].sort() : b.value })
      check(same === back, `${key}: ${same} vs replayed ${back}`)
      check((a.ttl > 0) === (b.ttl > 0), `${key}: TTL ${a.ttl} vs replayed ${b.ttl}`)
    }
  })
}
