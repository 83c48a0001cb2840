// The script runner: real dumps (tables, data, triggers, routines) uploaded,
// previewed and run with live progress into fresh databases of both engines;
// a failing script rolled back; Stop ending the statement on the server; the
// SQL editor's 全部执行. Fixtures have names unique to this run and are dropped
// by cleanup(), whatever failed.
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { api, check, contextMenu, reveal } from '../harness.mjs'

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), '../../fixtures/scripts')
const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const names = {
  pgConn: `PG 脚本 ${suffix}`,
  myConn: `MySQL 脚本 ${suffix}`,
  db: `e2e_script_${suffix}`,
}
const ids = { pg: 0, my: 0 }
let envRef = null

const query = (env, id, sql, database = '') => api(env, 'POST', `/connections/${id}/query`, { sql, database, max_rows: 0 })
const rowsOf = async (env, id, sql, database) => (await query(env, id, sql, database)).rows

const scriptTab = (page) => page.locator('.n-tab-pane:visible [data-test=script-tab]')

/** Opens the runner on a database of the tree, uploads a file and waits for its preview. */
async function openRunner(page, connId, database, file) {
  await (await reveal(page, `c:${connId}`)).click()
  await contextMenu(page, `d:${connId}:${database}`, '运行 SQL 文件')
  const tab = scriptTab(page)
  await tab.waitFor()
  await tab.locator('[data-test=script-file-input]').setInputFiles(file)
  await tab.locator('[data-test=script-preview]').waitFor()
  return tab
}

async function runAndWait(tab) {
  await tab.locator('[data-test=script-run]').click()
  await tab.locator('[data-test=script-summary]').waitFor({ timeout: 60_000 })
  return tab.locator('[data-test=script-summary]').innerText()
}

/** What a dump should bring along: tables with their row counts, triggers and routines. */
async function mysqlContent(env, db) {
  const q = (sql) => rowsOf(env, ids.my, sql)
  return {
    tables: await q(`SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = '${db}' ORDER BY 1`),
    items: await q(`SELECT id, name, note, \`select\` FROM \`${db}\`.shop_items ORDER BY id`),
    log: await q(`SELECT COUNT(*) FROM \`${db}\`.shop_log`),
    triggers: await q(`SELECT trigger_name FROM information_schema.triggers WHERE trigger_schema = '${db}'`),
    routines: await q(`SELECT routine_name FROM information_schema.routines WHERE routine_schema = '${db}' ORDER BY 1`),
  }
}

export default async function scriptFlow({ flow, page, env: startEnv, shot }) {
  let env = startEnv
  envRef = env
  const e = process.env
  await flow.step('script fixtures: connections and fresh databases', async () => {
    const missing = ['LUMIO_TEST_PG_HOST', 'LUMIO_TEST_MYSQL_HOST'].filter((k) => !e[k])
    check(!missing.length, `missing ${missing.join(', ')}: source .test-servers/env`)
    check(env.password, 'no password from the auth flow')
    // Earlier flows may end logged out or on another lumio: a session of its own.
    const { token } = await api(env, 'POST', '/auth/login', { password: env.password })
    env = { ...env, token }
    envRef = env
    await page.goto(env.base + '/login')
    await page.evaluate((t) => localStorage.setItem('lumio.token', t), token)
    await page.goto(env.base + '/')
    const base = { params: {}, description: '' }
    ids.pg = (
      await api(env, 'POST', '/connections', {
        ...base,
        name: names.pgConn,
        engine: 'postgres',
        host: e.LUMIO_TEST_PG_HOST,
        port: Number(e.LUMIO_TEST_PG_PORT),
        username: e.LUMIO_TEST_PG_USER,
        password: e.LUMIO_TEST_PG_PASSWORD,
        database: 'lumio_test',
      })
    ).id
    ids.my = (
      await api(env, 'POST', '/connections', {
        ...base,
        name: names.myConn,
        engine: 'mysql',
        host: e.LUMIO_TEST_MYSQL_HOST,
        port: Number(e.LUMIO_TEST_MYSQL_PORT),
        username: e.LUMIO_TEST_MYSQL_USER,
        password: e.LUMIO_TEST_MYSQL_PASSWORD,
        database: '',
      })
    ).id
    await api(env, 'POST', `/connections/${ids.my}/databases`, { name: names.db })
    await api(env, 'POST', `/connections/${ids.pg}/databases`, { name: names.db })
    await page.reload()
    await page.locator('.n-tree-node', { hasText: names.myConn }).first().waitFor()
  })

  await flow.step('a mysqldump runs with live progress into a fresh MariaDB database', async () => {
    const tab = await openRunner(page, ids.my, names.db, join(FIXTURES, 'mysqldump.sql'))
    const files = tab.locator('[data-test=script-preview-file]')
    check((await files.count()) === 1, 'one file in the preview')
    await shot('40-script-preview')
    const summary = await runAndWait(tab)
    check(/失败 0 条/.test(summary), `summary: ${summary}`)
    check((await tab.locator('[data-test=script-log-error]').count()) === 0, 'no failed statement in the log')
    const [done, total] = (await tab.locator('[data-test=script-count]').innerText()).split('/').map((s) => Number(s.trim()))
    check(done === total && total > 20, `progress ${done}/${total}`)
    await shot('41-script-done')

    const got = await mysqlContent(env, names.db)
    check(
      JSON.stringify(got.tables) === JSON.stringify([['shop_items', 'BASE TABLE'], ['shop_log', 'BASE TABLE'], ['shop_view', 'VIEW']]),
      `tables: ${JSON.stringify(got.tables)}`,
    )
    check(got.items.length === 5 && got.items[1][1] === "back\\slash';" && got.items[3][1] === 'multi\nline; value', `items: ${JSON.stringify(got.items)}`)
    check(Number(got.log[0][0]) === 2, `log rows: ${got.log[0][0]}`)
    check(JSON.stringify(got.triggers) === '[["shop_items_ai"]]', `triggers: ${JSON.stringify(got.triggers)}`)
    check(JSON.stringify(got.routines) === '[["add_item"],["item_count"]]', `routines: ${JSON.stringify(got.routines)}`)
    // The trigger and the procedure work, not only exist.
    await query(env, ids.my, `CALL \`${names.db}\`.add_item('新;品')`)
    const n = await rowsOf(env, ids.my, `SELECT COUNT(*) FROM \`${names.db}\`.shop_log`)
    check(Number(n[0][0]) === 4, `log rows after CALL (procedure and trigger): ${n[0][0]}`)
  })

  await flow.step('a pg_dump runs into a fresh PostgreSQL database', async () => {
    const tab = await openRunner(page, ids.pg, names.db, join(FIXTURES, 'pg_dump.sql'))
    const summary = await runAndWait(tab)
    check(/失败 0 条/.test(summary), `summary: ${summary}`)
    const q = (sql) => rowsOf(env, ids.pg, sql, names.db)
    const tables = await q(`SELECT table_name FROM information_schema.tables WHERE table_schema = 'lumio_h7_fixture' ORDER BY 1`)
    check(JSON.stringify(tables) === '[["item_view"],["items"],["log"]]', `tables: ${JSON.stringify(tables)}`)
    const items = await q('SELECT count(*), sum(id) FROM lumio_h7_fixture.items')
    check(Number(items[0][0]) === 5 && Number(items[0][1]) === 15, `items: ${JSON.stringify(items)}`)
    await q(`INSERT INTO lumio_h7_fixture.items (id, name) VALUES (6, 'trigger check')`)
    const log = await q('SELECT count(*) FROM lumio_h7_fixture.log')
    check(Number(log[0][0]) === 2, `the trigger wrote to the log: ${JSON.stringify(log)}`)
  })

  await flow.step('a failing script shows the error with file and line and rolls back', async () => {
    const tab = scriptTab(page)
    const script = 'CREATE TABLE rb_t (id int);\nINSERT INTO rb_t VALUES (1);\nINSERT INTO rb_missing VALUES (1);\nINSERT INTO rb_t VALUES (2);\n'
    await tab.locator('[data-test=script-file-input]').setInputFiles({ name: 'fail.sql', mimeType: 'application/sql', buffer: Buffer.from(script) })
    await tab.locator('[data-test=script-preview]').filter({ hasText: '共 4 条语句' }).waitFor()
    const summary = await runAndWait(tab)
    check(/成功 2 条，失败 1 条，已回滚/.test(summary), `summary: ${summary}`)
    const err = await tab.locator('[data-test=script-log-error]').innerText()
    check(err.includes('fail.sql 第 3 行') && err.includes('rb_missing'), `error entry: ${err}`)
    await shot('42-script-rolled-back')
    const left = await rowsOf(env, ids.pg, "SELECT to_regclass('public.rb_t') IS NULL", names.db)
    check(left[0][0] === true, 'the table of the rolled back script is gone')
  })

  await flow.step('Stop ends the running statement on the server', async () => {
    const tab = scriptTab(page)
    const marker = `e2e_stop_${suffix}`
    const script = `SELECT 1;\nSELECT pg_sleep(60) AS ${marker};\n`
    await tab.locator('[data-test=script-file-input]').setInputFiles({ name: 'stop.sql', mimeType: 'application/sql', buffer: Buffer.from(script) })
    await tab.locator('[data-test=script-preview]').filter({ hasText: '共 2 条语句' }).waitFor()
    await tab.locator('[data-test=script-run]').click()
    await tab.locator('[data-test=script-count]').filter({ hasText: /^1 \/ 2$/ }).waitFor()
    // The sleep is running on the server before Stop is pressed.
    const active = `SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND query LIKE '%' || '${marker}' || '%'`
    let running = 0
    for (let i = 0; i < 50 && running === 0; i++) {
      running = Number((await rowsOf(env, ids.pg, active, names.db))[0][0])
      if (!running) await page.waitForTimeout(100)
    }
    check(running === 1, 'the sleep did not start on the server')
    await tab.locator('[data-test=script-stop]').click()
    await tab.locator('[data-test=script-stopped]').waitFor()
    for (let i = 0; i < 50 && running > 0; i++) {
      running = Number((await rowsOf(env, ids.pg, active, names.db))[0][0])
      if (running) await page.waitForTimeout(100)
    }
    check(running === 0, 'the statement still runs on the server after Stop')
    await tab.locator('[data-test=script-run]').waitFor()
  })

  await flow.step('全部执行 in the SQL editor runs every statement with progress (Ctrl+Shift+Enter)', async () => {
    await contextMenu(page, `d:${ids.my}:${names.db}`, '新建查询')
    const tab = page.locator('.n-tab-pane:visible [data-test=sql-tab]')
    await tab.locator('.cm-content').click()
    await page.keyboard.insertText('CREATE TABLE all_t (id int);\nINSERT INTO all_t VALUES (1), (2);\nSELECT * FROM all_t;')
    await page.keyboard.press('Control+Shift+Enter')
    const summary = tab.locator('[data-test=script-summary]')
    await summary.waitFor()
    check(/共 3 条，成功 3 条，失败 0 条/.test(await summary.innerText()), `summary: ${await summary.innerText()}`)
    check((await tab.locator('[data-test=script-log-entry]').count()) === 3, 'three log entries')
    const n = await rowsOf(env, ids.my, `SELECT COUNT(*) FROM \`${names.db}\`.all_t`)
    check(Number(n[0][0]) === 2, `rows: ${n[0][0]}`)
    await shot('43-sql-run-all')
  })
}

export async function cleanup() {
  const env = envRef
  if (!env?.token) return
  if (ids.my) await query(env, ids.my, `DROP DATABASE IF EXISTS \`${names.db}\``).catch((err) => console.log(`  (cleanup: ${err.message})`))
  // FORCE: lumio's own pooled sessions on that database would hold the drop off.
  if (ids.pg)
    await query(env, ids.pg, `DROP DATABASE IF EXISTS ${names.db} WITH (FORCE)`, 'lumio_test').catch((err) => console.log(`  (cleanup: ${err.message})`))
  for (const id of [ids.my, ids.pg]) if (id) await api(env, 'DELETE', `/connections/${id}`).catch(() => {})
}
