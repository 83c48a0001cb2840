// The script runner: real dumps (tables, data, triggers, routines) uploaded,
// previewed and run with live progress into fresh databases of both engines;
// a gzipped pg_dump made by the real pg_dump restored with its progress seen
// half-way; a failing script rolled back; Stop ending the statement on the
// server; the SQL editor's 全部执行. Fixtures have names unique to this run
// and are dropped by cleanup(), whatever failed.
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { api, check, contextMenu, expand } from '../harness.mjs'

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), '../../fixtures/scripts')
const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const names = {
  pgConn: `PG 脚本 ${suffix}`,
  myConn: `MySQL 脚本 ${suffix}`,
  db: `e2e_script_${suffix}`,
  // The source of the gzipped pg_dump, and the fresh database it is restored into.
  dumpSrc: `e2e_dumpsrc_${suffix}`,
  dumpDst: `e2e_dumpdst_${suffix}`,
}
const ids = { pg: 0, my: 0 }
let envRef = null
const children = []

// The restore is held half-way by an advisory lock: every row of b_gate passes a
// CHECK that takes the lock shared, and this flow holds it exclusively until it
// has looked at the progress. No timing is involved.
const GATE_KEY = 730_431
const BULK_ROWS = 20_000
const TAIL_ROWS = 700

const pgCli = () => {
  const e = process.env
  return {
    args: ['-h', e.LUMIO_TEST_PG_HOST, '-p', e.LUMIO_TEST_PG_PORT, '-U', e.LUMIO_TEST_PG_USER],
    env: { ...process.env, PGPASSWORD: e.LUMIO_TEST_PG_PASSWORD },
  }
}

/** Fills the source database through psql, the way a DBA would have built it. */
function fillDumpSource(db) {
  const { args, env } = pgCli()
  const sql = `
CREATE FUNCTION e2e_gate() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_advisory_xact_lock_shared(${GATE_KEY});
  RETURN true;
END $$;
CREATE TABLE a_bulk (id int PRIMARY KEY, note text, at timestamptz);
INSERT INTO a_bulk SELECT g, CASE g % 4 WHEN 0 THEN 'tab\there' WHEN 1 THEN 'semi; colon -- and $$' WHEN 2 THEN E'line\\nbreak \\\\. slash' ELSE '引号''' || g END, '2024-01-01'::timestamptz + g * interval '1 minute' FROM generate_series(1, ${BULK_ROWS}) g;
CREATE TABLE b_gate (id int PRIMARY KEY, CHECK (e2e_gate()));
INSERT INTO b_gate VALUES (1), (2), (3);
CREATE TABLE c_tail (id serial PRIMARY KEY, payload bytea);
INSERT INTO c_tail (payload) SELECT decode(md5(g::text), 'hex') FROM generate_series(1, ${TAIL_ROWS}) g;
`
  execFileSync('psql', [...args, '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-d', db], { input: sql, env, stdio: ['pipe', 'ignore', 'pipe'] })
}

/** pg_dump with its default options, then gzip: the file is used as the tools wrote it. */
function gzippedDump(db, dir) {
  const { args, env } = pgCli()
  const file = join(dir, `${db}.sql`)
  execFileSync('pg_dump', [...args, '-d', db, '-f', file], { env, stdio: ['ignore', 'ignore', 'pipe'] })
  execFileSync('gzip', [file], { stdio: ['ignore', 'ignore', 'pipe'] })
  return `${file}.gz`
}

/** A psql session holding the gate's lock in `db` until release() is called. */
function holdGate(db) {
  const { args, env } = pgCli()
  const proc = spawn('psql', [...args, '-X', '-q', '-d', db], { env, stdio: ['pipe', 'ignore', 'ignore'] })
  proc.stdin.write(`SELECT pg_advisory_lock(${GATE_KEY});\n`)
  const exited = new Promise((resolve) => proc.on('exit', resolve))
  const end = () => {
    if (proc.exitCode === null && !proc.stdin.destroyed) proc.stdin.end(`SELECT pg_advisory_unlock(${GATE_KEY});\n\\q\n`)
  }
  children.push({ end: () => proc.exitCode === null && proc.kill('SIGTERM') })
  return { release: end, exited }
}

const query = (env, id, sql, database = '') => api(env, 'POST', `/connections/${id}/query`, { sql, database, max_rows: 0 })
const rowsOf = async (env, id, sql, database) => (await query(env, id, sql, database)).rows

const scriptTab = (page) => page.locator('.n-tab-pane:visible [data-test=script-tab]')

/** Opens the runner on a database of the tree, uploads a file and waits for its preview. */
async function openRunner(page, connId, database, file) {
  await expand(page, `c:${connId}`)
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
    // A run without a fault opens on its query's rows; the log is one tab away.
    await tab.locator('[data-test=run-result-1]').waitFor()
    await tab.locator('.n-tabs-tab').filter({ hasText: '执行日志' }).click()
    const summary = tab.locator('[data-test=script-summary]')
    await summary.waitFor()
    check(/共 3 条，成功 3 条，失败 0 条/.test(await summary.innerText()), `summary: ${await summary.innerText()}`)
    check((await tab.locator('[data-test=script-log-entry]').count()) === 3, 'three log entries')
    const n = await rowsOf(env, ids.my, `SELECT COUNT(*) FROM \`${names.db}\`.all_t`)
    check(Number(n[0][0]) === 2, `rows: ${n[0][0]}`)
    await shot('43-sql-run-all')
  })

  await flow.step('a gzipped pg_dump (COPY blocks) restores into a fresh database with live progress; Stop ends its COPY', async () => {
    await api(env, 'POST', `/connections/${ids.pg}/databases`, { name: names.dumpSrc })
    await api(env, 'POST', `/connections/${ids.pg}/databases`, { name: names.dumpDst })
    fillDumpSource(names.dumpSrc)
    const dir = mkdtempSync(join(tmpdir(), 'lumio-e2e-dump-'))
    try {
      const file = gzippedDump(names.dumpSrc, dir)
      const gate = holdGate(names.dumpDst)
      const q = (sql) => rowsOf(env, ids.pg, sql, names.dumpDst)
      const gateLocks = (granted) =>
        `SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = ${GATE_KEY} AND ${granted ? '' : 'NOT '}granted ` +
        'AND database = (SELECT oid FROM pg_database WHERE datname = current_database())'
      for (let i = 0; i < 100 && Number((await q(gateLocks(true)))[0][0]) === 0; i++) await page.waitForTimeout(100)
      check(Number((await q(gateLocks(true)))[0][0]) === 1, 'the gate lock was not taken')

      // The tree lists the databases made since the page loaded after a reload.
      await page.reload()
      await expand(page, `c:${ids.pg}`)
      await contextMenu(page, `d:${ids.pg}:${names.dumpDst}`, '运行 SQL 文件')
      const tab = scriptTab(page)
      await tab.locator('[data-test=script-file-input]').setInputFiles(file)
      const preview = tab.locator('[data-test=script-preview]')
      await preview.filter({ hasText: 'gzip 压缩的 SQL 文件' }).waitFor()
      const blocks = await tab.locator('[data-test=script-preview-copy-blocks]').innerText()
      const copyRows = await tab.locator('[data-test=script-preview-copy-rows]').innerText()
      check(blocks === '3' && copyRows === (BULK_ROWS + 3 + TAIL_ROWS).toLocaleString('en-US'), `preview: ${blocks} COPY blocks, ${copyRows} rows`)
      await tab.locator('[data-test=script-run]').click()

      // Held at b_gate: a_bulk is in, the rest waits.
      for (let i = 0; i < 300 && Number((await q(gateLocks(false)))[0][0]) === 0; i++) await page.waitForTimeout(100)
      check(Number((await q(gateLocks(false)))[0][0]) === 1, 'the restore did not reach the gated table')
      const rowsCopied = tab.locator('[data-test=script-rows-copied]')
      await rowsCopied.and(page.locator(`[data-rows="${BULK_ROWS}"]`)).waitFor()
      const bytes = tab.locator('[data-test=script-bytes]')
      const [done, total] = [Number(await bytes.getAttribute('data-done')), Number(await bytes.getAttribute('data-total'))]
      check(done > 0 && done < total, `bytes ${done} of ${total} half-way`)
      const [stmtsDone, stmtsTotal] = (await tab.locator('[data-test=script-count]').innerText()).split('/').map((x) => Number(x.trim()))
      check(stmtsDone > 0 && stmtsDone < stmtsTotal, `statements ${stmtsDone} of ${stmtsTotal} half-way`)
      check(await tab.locator('[data-test=script-remaining]').isVisible(), 'no estimate of the time left while running')
      check(/已用时/.test(await tab.locator('[data-test=script-figures]').innerText()), 'no elapsed time')
      await shot('44-script-restore-progress')

      // Stop while the COPY of b_gate waits: the server's COPY ends and nothing stays.
      await tab.locator('[data-test=script-stop]').click()
      await tab.locator('[data-test=script-stopped]').waitFor()
      let waiting = 1
      for (let i = 0; i < 100 && waiting > 0; i++) {
        waiting = Number((await q(gateLocks(false)))[0][0])
        if (waiting) await page.waitForTimeout(100)
      }
      check(waiting === 0, 'the COPY still waits on the server after Stop')
      const left = await q("SELECT to_regclass('public.a_bulk') IS NULL")
      check(left[0][0] === true, 'a_bulk of the stopped restore was not rolled back')

      // The same file again, to the end this time.
      await tab.locator('[data-test=script-run]').click()
      for (let i = 0; i < 300 && Number((await q(gateLocks(false)))[0][0]) === 0; i++) await page.waitForTimeout(100)
      check(Number((await q(gateLocks(false)))[0][0]) === 1, 'the second restore did not reach the gated table')
      gate.release()
      await gate.exited
      await tab.locator('[data-test=script-summary]').waitFor({ timeout: 120_000 })
      const summary = await tab.locator('[data-test=script-summary]').innerText()
      check(/失败 0 条/.test(summary), `summary: ${summary}`)
      check(summary.includes(`COPY 复制 ${(BULK_ROWS + 3 + TAIL_ROWS).toLocaleString('en-US')} 行`), `summary: ${summary}`)
      check(Number(await bytes.getAttribute('data-done')) === total, 'the bytes done at the end are the total')
      await shot('45-script-restore-done')

      // Every row on the server, with its awkward texts and bytes as in the source.
      const count = (db, t) => rowsOf(env, ids.pg, `SELECT count(*), md5(string_agg(t::text, '|' ORDER BY t.id)) FROM ${t} t`, db)
      for (const t of ['a_bulk', 'b_gate', 'c_tail']) {
        const [src, dst] = [await count(names.dumpSrc, t), await count(names.dumpDst, t)]
        check(JSON.stringify(src) === JSON.stringify(dst), `${t}: source ${JSON.stringify(src)}, restored ${JSON.stringify(dst)}`)
      }
      const want = { a_bulk: BULK_ROWS, b_gate: 3, c_tail: TAIL_ROWS }
      for (const [t, n] of Object.entries(want)) {
        const got = Number((await q(`SELECT count(*) FROM ${t}`))[0][0])
        check(got === n, `${t}: ${got} rows, want ${n}`)
      }
      // The sequence follows the data, as pg_dump's setval says.
      const next = await q(`SELECT nextval('c_tail_id_seq')`)
      check(Number(next[0][0]) === TAIL_ROWS + 1, `c_tail_id_seq: ${next[0][0]}`)
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
  })
}

export async function cleanup() {
  for (const c of children.splice(0)) c.end()
  const env = envRef
  if (!env?.token) return
  if (ids.my) await query(env, ids.my, `DROP DATABASE IF EXISTS \`${names.db}\``).catch((err) => console.log(`  (cleanup: ${err.message})`))
  // FORCE: lumio's own pooled sessions on that database would hold the drop off.
  if (ids.pg)
    for (const db of [names.db, names.dumpSrc, names.dumpDst])
      await query(env, ids.pg, `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`, 'lumio_test').catch((err) => console.log(`  (cleanup: ${err.message})`))
  for (const id of [ids.my, ids.pg]) if (id) await api(env, 'DELETE', `/connections/${id}`).catch(() => {})
}
