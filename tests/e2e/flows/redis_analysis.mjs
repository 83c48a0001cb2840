// The keyspace analysis in the Redis workspace against the real test Redis:
// 100,000 keys of three prefixes loaded with redis-cli --pipe into a logical
// database of this flow's own, analysed from the browser with live progress;
// the report's figures match the keyspace; a click on a prefix opens the key
// browser filtered to it. The keys are deleted by cleanup(), whatever failed.
import { spawnSync } from 'node:child_process'
import { api, check, login, reveal } from '../harness.mjs'

const REQUIRED = ['LUMIO_TEST_REDIS_HOST', 'LUMIO_TEST_REDIS_PORT', 'LUMIO_TEST_REDIS_USER', 'LUMIO_TEST_REDIS_PASSWORD']
const DB = 12
const USERS = 60_000
const SESSIONS = 30_000
const CARTS = 10_000
const TOTAL = USERS + SESSIONS + CARTS

const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const P = `e2ean_${suffix}:`
const connName = `Redis 分析 ${suffix}`
let saved = { env: null, id: 0 }

function redisCli(args, input) {
  const e = process.env
  const r = spawnSync(
    'redis-cli',
    ['--no-auth-warning', '-h', e.LUMIO_TEST_REDIS_HOST, '-p', e.LUMIO_TEST_REDIS_PORT, '--user', e.LUMIO_TEST_REDIS_USER, '-n', String(DB), ...args],
    { input, env: { ...e, REDISCLI_AUTH: e.LUMIO_TEST_REDIS_PASSWORD }, maxBuffer: 64 << 20, encoding: 'utf8' },
  )
  check(r.status === 0, `redis-cli ${args.join(' ')}: ${r.stderr || r.stdout}`)
  return r.stdout
}

function resp(...args) {
  let out = `*${args.length}\r\n`
  for (const a of args) out += `$${Buffer.byteLength(a)}\r\n${a}\r\n`
  return out
}

export async function cleanup() {
  if (!saved.env) return
  // UNLINK in pieces of every key of the flow's prefix.
  const keys = redisCli(['--scan', '--pattern', `${P}*`]).split('\n').filter(Boolean)
  let input = ''
  for (let i = 0; i < keys.length; i += 1000) input += resp('UNLINK', ...keys.slice(i, i + 1000))
  if (input) redisCli(['--pipe'], input)
}

export default async function redisAnalysisFlow({ flow, page, env, shot }) {
  await flow.step('test servers are configured', async () => {
    const missing = REQUIRED.filter((k) => !process.env[k])
    check(!missing.length, `missing ${missing.join(', ')}: source .test-servers/env (bash scripts/testdb.sh start)`)
    env = await login(env)
  })
  const e = process.env
  const tab = page.locator('.n-tab-pane:visible [data-test=redis-tab]')
  const analysis = tab.locator('[data-test=redis-analysis]')
  const report = analysis.locator('[data-test=analysis-report]')

  await flow.step('100,000 keys under three prefixes', async () => {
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
    let input = ''
    for (let i = 0; i < USERS; i++) input += resp('SET', `${P}user:${i}`, `name-${i}`)
    for (let i = 0; i < SESSIONS; i++) input += resp('SET', `${P}sess:${i}`, 'token', 'EX', '1800')
    for (let i = 0; i < CARTS; i++) input += resp('HSET', `${P}cart:${i}`, 'item', String(i), 'qty', '1')
    const out = redisCli(['--pipe'], input)
    check(out.includes(`replies: ${TOTAL}`) && out.includes('errors: 0'), out)
  })

  await flow.step('the analysis view of the logical database', async () => {
    await page.reload()
    await (await reveal(page, `c:${saved.id}`)).click()
    await tab.waitFor()
    await tab.locator('[data-test=redis-db]').click()
    await tab.locator('[data-test=redis-db] input').fill(`db${DB}`)
    await page.locator('.n-base-select-option').filter({ hasText: new RegExp(`^db${DB}（`) }).click()
    await tab.locator('.side-tabs').getByText('键空间分析', { exact: true }).click()
    await analysis.waitFor()
  })

  await flow.step('an analysis with progress ends in a report of the whole keyspace', async () => {
    await analysis.locator('label', { hasText: '匹配模式' }).locator('input').fill(`${P}*`)
    await analysis.locator('[data-test=analysis-start]').click()
    await analysis.locator('[data-test=analysis-progress]').filter({ hasText: /已扫描 \d+ \/ \d+ 个 key/ }).waitFor()
    await report.waitFor({ timeout: 120_000 })
    const summary = await report.locator('.summary strong').innerText()
    check(summary.startsWith(`${TOTAL} 个 key`), `summary: ${summary}`)
    check(!(await report.locator('[data-test=analysis-estimated]').count()), 'a full analysis is labelled an estimate')
    const ttl = await report.locator('.bar-row', { hasText: '1 小时内' }).locator('.bar-value').innerText()
    check(ttl.trim() === String(SESSIONS), `keys expiring within the hour: ${ttl}`)
    await shot('50-redis-analysis')
  })

  await flow.step('the prefixes of the second level, biggest first', async () => {
    await report.locator('h4 .level').click()
    await page.locator('.n-base-select-option').filter({ hasText: '第 2 层' }).click()
    const bars = report.locator('[data-test=analysis-prefix-bar] .bar-label')
    await bars.filter({ hasText: `${P}user:` }).waitFor()
    const labels = (await bars.allInnerTexts()).map((s) => s.trim())
    check(labels.length === 3 && labels[0] === `${P}user:`, `prefix bars: ${labels.join(' | ')}`)
  })

  await flow.step('a click on a prefix opens the key browser filtered to it', async () => {
    await report.locator('[data-test=analysis-prefix-bar] a.bar-label', { hasText: `${P}sess:` }).click()
    const input = tab.locator('input[name=pattern]')
    await tab.locator('[data-test=redis-key-list]').waitFor()
    check((await input.inputValue()) === `${P}sess:*`, `pattern: ${await input.inputValue()}`)
    const keys = await tab.locator('.key-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-key')))
    check(keys.length > 0 && keys.every((k) => k.startsWith(`${P}sess:`)), `listed: ${keys.slice(0, 5).join(', ')}`)
    await shot('51-redis-analysis-prefix')
  })
}
