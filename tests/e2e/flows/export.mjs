// Exports as a user makes them: a table from its tab (CSV with the tab's filter, then
// SQL), a MySQL table from the tree, a query result as JSON, the objects of a
// PostgreSQL schema and of a MySQL database as SQL (the dialog's object kinds and
// counts; each file replayed with psql / mariadb into an empty database and
// compared), and a MySQL database without its triggers. Each file is the one the
// browser saved through the ticket link. Fixtures are made through the API under
// names unique to this run and dropped by cleanup(), whatever failed.
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { api, check, contextMenu, expand, freshShell, login, reveal } from '../harness.mjs'

const PG_DATABASE = 'lumio_test'
const BIG_ROWS = 50_000
const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const names = {
  pgConn: `PG 导出 ${suffix}`,
  myConn: `MySQL 导出 ${suffix}`,
  schema: `e2x_${suffix}`,
  database: `e2x_${suffix}`,
  // Empty databases the saved scripts are replayed into with the official clients.
  pgCopy: `e2x_${suffix}_copy`,
  myCopy: `e2x_${suffix}_copy`,
}
const ids = { pg: 0, my: 0 }
let session = null

const call = (method, path, body) => api(session, method, path, body)
const query = (id, sql, database = '') => call('POST', `/connections/${id}/query`, { sql, database, max_rows: 0 })

/** Starts the export and returns the saved file's name and text (BOM kept). */
async function download(page, dialog) {
  const [file] = await Promise.all([page.waitForEvent('download'), dialog.locator('[data-test=export-start]').click()])
  const path = await file.path()
  check(path, `download failed: ${await file.failure()}`)
  await dialog.locator('[data-test=export-started]').waitFor()
  return { name: file.suggestedFilename(), text: readFileSync(path, 'utf8') }
}

const e = process.env
/** psql as a user replays a backup: stop at the first error. */
const psql = (database, args, input) =>
  execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', e.LUMIO_TEST_PG_HOST, '-p', e.LUMIO_TEST_PG_PORT,
    '-U', e.LUMIO_TEST_PG_USER, '-d', database, ...args], { input, env: { ...e, PGPASSWORD: e.LUMIO_TEST_PG_PASSWORD }, encoding: 'utf8' })
const mariadb = (args, input) =>
  execFileSync('mariadb', ['--default-character-set=utf8mb4', '-h', e.LUMIO_TEST_MYSQL_HOST, '-P', e.LUMIO_TEST_MYSQL_PORT,
    '-u', e.LUMIO_TEST_MYSQL_USER, ...args], { input, env: { ...e, MYSQL_PWD: e.LUMIO_TEST_MYSQL_PASSWORD }, encoding: 'utf8' })

/** The dialog's object kinds as shown, e.g. ['表（2）', '视图（1）']. */
async function shownKinds(dialog) {
  const kinds = dialog.locator('[data-test=export-kinds]')
  await kinds.locator('.n-checkbox').first().waitFor()
  return (await kinds.locator('.n-checkbox').allInnerTexts()).map((t) => t.trim())
}

const lines = (text) => text.split('\n')
const BOM = '\ufeff'

export default async function exportFlow({ flow, page, env, shot, browser }) {
  const dialog = page.locator('[data-test=export-dialog]')
  const pgAddr = `${e.LUMIO_TEST_PG_HOST}:${e.LUMIO_TEST_PG_PORT}`
  const myAddr = `${e.LUMIO_TEST_MYSQL_HOST}:${e.LUMIO_TEST_MYSQL_PORT}`

  await flow.step('export fixtures on both engines', async () => {
    check(e.LUMIO_TEST_PG_HOST && e.LUMIO_TEST_MYSQL_HOST, 'LUMIO_TEST_* not set: source .test-servers/env')
    check(env.password, 'no password from the auth flow')
    // A session of its own: the flows before this one may have logged out.
    session = await login(env)
    const conn = (name, engine, prefix, database) => ({
      name,
      engine,
      host: e[`${prefix}_HOST`],
      port: Number(e[`${prefix}_PORT`]),
      username: e[`${prefix}_USER`],
      password: e[`${prefix}_PASSWORD`],
      database,
      params: {},
      description: '',
    })
    ids.pg = (await call('POST', '/connections', conn(names.pgConn, 'postgres', 'LUMIO_TEST_PG', PG_DATABASE))).id
    ids.my = (await call('POST', '/connections', conn(names.myConn, 'mysql', 'LUMIO_TEST_MYSQL', ''))).id
    const s = names.schema
    for (const sql of [
      `CREATE SCHEMA ${s}`,
      `CREATE TABLE ${s}.items (id serial PRIMARY KEY, name text NOT NULL, qty integer NOT NULL, note text)`,
      // A comma, a quote and a leading blank each need CSV quoting; NULL and '' look alike.
      `INSERT INTO ${s}.items (name, qty, note) VALUES ('苹果', 3, 'a,b'), ('梨', 1, NULL), ('say "hi"', 5, ' lead'), ('桃', 2, '')`,
      `CREATE VIEW ${s}.cheap AS SELECT id, name FROM ${s}.items WHERE qty < 3`,
      `CREATE TABLE ${s}.big (id integer PRIMARY KEY, label text NOT NULL)`,
      `INSERT INTO ${s}.big SELECT n, 'row-' || n FROM generate_series(1, ${BIG_ROWS}) AS n`,
    ]) {
      await query(ids.pg, sql, PG_DATABASE)
    }
    const d = names.database
    await query(ids.my, `CREATE DATABASE ${d}`)
    await query(ids.my, `CREATE TABLE ${d}.items (id int AUTO_INCREMENT PRIMARY KEY, name varchar(64) NOT NULL, note text)`)
    await query(ids.my, `INSERT INTO ${d}.items (name, note) VALUES ('甲', 'it''s'), ('乙', 'line\\nbreak')`)
    // Unqualified, as a user writes them in the database: the copy's trigger then calls the copy's function.
    await query(ids.my, `CREATE FUNCTION shout(s TEXT) RETURNS TEXT DETERMINISTIC RETURN CONCAT(UPPER(s), '!')`, d)
    await query(ids.my, 'CREATE TRIGGER items_bi BEFORE INSERT ON items FOR EACH ROW SET NEW.note = shout(NEW.note)', d)
    await freshShell(page, env.base, session.token)
  })

  const pgItems = `t:${ids.pg}:${PG_DATABASE}:${names.schema}:items`
  const tab = page.locator('.n-tab-pane:visible [data-test=table-tab]')

  await flow.step("a PostgreSQL table as CSV from its tab, with the tab's filter", async () => {
    await expand(page, `c:${ids.pg}`)
    await expand(page, `d:${ids.pg}:${PG_DATABASE}`)
    await expand(page, `s:${ids.pg}:${PG_DATABASE}:${names.schema}`)
    await (await reveal(page, pgItems)).click()
    await tab.locator('[data-test=grid-summary]').filter({ hasText: '共 4 行' }).waitFor()
    await tab.locator('input[name=filter]').fill('qty >= 2')
    await tab.locator('input[name=filter]').press('Enter')
    await tab.locator('[data-test=grid-summary]').filter({ hasText: '共 3 行' }).waitFor()
    await tab.locator('[data-test=export-table]').click()
    await dialog.waitFor()
    const filter = await dialog.locator('input[name=export-filter]').inputValue()
    check(filter === 'qty >= 2', `filter in the dialog: ${filter}`)
    const shown = await dialog.locator('[data-test=export-file-name]').innerText()
    check(shown === 'items.csv', `file name shown: ${shown}`)
    await shot('40-export-table')
    const { name, text } = await download(page, dialog)
    check(name === 'items.csv', `saved as ${name}`)
    check(text.startsWith(BOM), 'no byte-order mark')
    const got = lines(text.slice(1))
    check(got[0] === 'id,name,qty,note', `header: ${got[0]}`)
    const rows = got.slice(1, -1).sort()
    const want = ['1,苹果,3,"a,b"', '3,"say ""hi""",5," lead"', '4,桃,2,']
    check(JSON.stringify(rows) === JSON.stringify(want) && got.at(-1) === '', `rows: ${JSON.stringify(got)}`)
  })

  await flow.step('the same table as a SQL script under a Chinese file name', async () => {
    await dialog.getByText('SQL 脚本', { exact: true }).click()
    for (const box of ['export-ddl', 'export-data']) {
      const on = await dialog.locator(`[data-test=${box}]`).getAttribute('aria-checked')
      check(on === 'true', `${box} is ${on} at first`)
    }
    await dialog.locator('input[name=export-filename]').fill('水果 备份.sql')
    const { name, text } = await download(page, dialog)
    check(name === '水果 备份.sql', `saved as ${name}`)
    const got = lines(text)
    const s = names.schema
    const head = [
      '-- lumio 导出的 SQL 脚本',
      `-- 连接: ${names.pgConn} (PostgreSQL ${pgAddr})`,
      `-- 数据库: ${PG_DATABASE}`,
      `-- 范围: ${PG_DATABASE}.${s}.items（数据与结构）`,
    ]
    check(JSON.stringify(got.slice(0, 4)) === JSON.stringify(head), `head: ${JSON.stringify(got.slice(0, 6))}`)
    check(got[4].startsWith('-- 生成时间: '), `time line: ${got[4]}`)
    check(got.some((l) => l.startsWith(`CREATE TABLE "${s}"."items"`)), 'no CREATE TABLE')
    const inserts = got.filter((l) => l.startsWith('INSERT INTO'))
    check(inserts.length === 3, `the filter did not apply: ${inserts.length} INSERT lines`)
    const quote = `INSERT INTO "${s}"."items" ("id", "name", "qty", "note") VALUES (3, 'say "hi"', 5, ' lead');`
    check(inserts.includes(quote), `INSERT lines: ${JSON.stringify(inserts)}`)
    await dialog.getByRole('button', { name: '关闭' }).click()
    await dialog.waitFor({ state: 'hidden' })
  })

  await flow.step('a MySQL table as SQL from the tree', async () => {
    const d = names.database
    await expand(page, `c:${ids.my}`)
    await expand(page, `d:${ids.my}:${d}`)
    await contextMenu(page, `t:${ids.my}:${d}:${d}:items`, '导出…')
    await dialog.waitFor()
    await dialog.getByText('SQL 脚本', { exact: true }).click()
    await dialog.locator('[data-test=export-ddl]').click()
    const { name, text } = await download(page, dialog)
    check(name === 'items.sql', `saved as ${name}`)
    const got = lines(text)
    check(got[1] === `-- 连接: ${names.myConn} (MySQL ${myAddr})`, `connection line: ${got[1]}`)
    check(got[3] === `-- 范围: ${d}.items（仅数据）`, `scope line: ${got[3]}`)
    check(!got.some((l) => l.startsWith('CREATE')), 'structure written though only data was picked')
    const want = [
      `INSERT INTO \`${d}\`.\`items\` (\`id\`, \`name\`, \`note\`) VALUES (1, '甲', 'it\\'s');`,
      `INSERT INTO \`${d}\`.\`items\` (\`id\`, \`name\`, \`note\`) VALUES (2, '乙', 'line\\nbreak');`,
    ]
    const inserts = got.filter((l) => l.startsWith('INSERT INTO'))
    check(JSON.stringify(inserts) === JSON.stringify(want), `INSERT lines: ${JSON.stringify(inserts)}`)
    await dialog.getByRole('button', { name: '关闭' }).click()
  })

  // Opened through the shared store, as the SQL editor's result does.
  const openQueryExport = (statement) =>
    page.evaluate(
      (target) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('exportDialog').open(target),
      { connId: ids.pg, scope: 'query', database: PG_DATABASE, query: statement },
    )

  await flow.step('a query result as JSON', async () => {
    await openQueryExport(`SELECT id, name, note FROM ${names.schema}.items WHERE id <= 2 ORDER BY id`)
    await dialog.waitFor()
    const statement = await dialog.locator('textarea[name=export-statement]').inputValue()
    check(statement.includes(`FROM ${names.schema}.items`), `statement in the dialog: ${statement}`)
    await dialog.getByText('JSON', { exact: true }).click()
    await dialog.locator('input[name=export-filename]').fill('两行.json')
    await shot('41-export-query')
    const { name, text } = await download(page, dialog)
    check(name === '两行.json', `saved as ${name}`)
    check(lines(text)[0] === '[' && lines(text)[1] === '  {"id":1,"name":"苹果","note":"a,b"},', `start: ${text.slice(0, 80)}`)
    const rows = JSON.parse(text)
    check(JSON.stringify(rows) === JSON.stringify([{ id: 1, name: '苹果', note: 'a,b' }, { id: 2, name: '梨', note: null }]), text)
    await dialog.getByRole('button', { name: '关闭' }).click()
    await dialog.waitFor({ state: 'hidden' })
  })

  await flow.step("a refused export shows the server's message and downloads nothing", async () => {
    browser.expectFailure(`/connections/${ids.pg}/export`)
    let downloads = 0
    const count = () => downloads++
    page.on('download', count)
    try {
      await openQueryExport(`UPDATE ${names.schema}.items SET qty = 0`)
      await dialog.waitFor()
      await dialog.locator('[data-test=export-start]').click()
      const err = dialog.locator('[data-test=export-error]')
      await err.waitFor()
      check((await err.innerText()).includes('只能导出会返回结果集的语句'), `error shown: ${await err.innerText()}`)
      await shot('42-export-refused')
    } finally {
      page.off('download', count)
    }
    check(downloads === 0, 'a file was downloaded')
    const left = await query(ids.pg, `SELECT count(*) FROM ${names.schema}.items WHERE qty = 0`, PG_DATABASE)
    check(String(left.rows[0][0]) === '0', 'the statement ran')
    await dialog.getByRole('button', { name: '关闭' }).click()
  })

  await flow.step('the objects of a PostgreSQL schema as SQL', async () => {
    const s = names.schema
    await contextMenu(page, `s:${ids.pg}:${PG_DATABASE}:${s}`, '导出…')
    await dialog.waitFor()
    const objects = dialog.locator('[data-test=export-objects]')
    await objects.getByText('cheap', { exact: true }).waitFor()
    const listed = (await objects.locator('.object').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim())
    check(listed.length === 3 && listed.some((t) => t.startsWith('cheap ')), `objects: ${JSON.stringify(listed)}`)
    // Every kind the schema may hold, with its count, all ticked.
    const kinds = await shownKinds(dialog)
    const want = ['表（2）', '视图（1）', '物化视图（0）', '序列（1）', '类型（0）', '函数与过程（0）', '触发器（0）', '规则（0）']
    check(JSON.stringify(kinds) === JSON.stringify(want), `kinds: ${JSON.stringify(kinds)}`)
    const unticked = await dialog.locator('[data-test=export-kinds] .n-checkbox:not(.n-checkbox--checked)').count()
    check(unticked === 0, `${unticked} kinds not ticked at first`)
    await shot('43-export-objects')
    const { name, text } = await download(page, dialog)
    check(name === `${s}.sql`, `saved as ${name}`)
    const got = lines(text)
    check(got[3] === '-- 范围: 3 个对象（数据与结构）', `scope line: ${got[3]}`)
    check(got.includes(`-- 视图 ${PG_DATABASE}.${s}.cheap 的数据未导出：导入时无法向视图插入数据`), 'no note for the view')
    check(got.filter((l) => l.startsWith(`INSERT INTO "${s}"."big"`)).length === BIG_ROWS, 'rows of the big table missing')
    check(got.filter((l) => l.startsWith(`INSERT INTO "${s}"."items"`)).length === 4, 'rows of items missing')
    check(got.includes(`CREATE VIEW ${s}.cheap AS`), 'no view DDL')
    check(got.indexOf(`CREATE VIEW ${s}.cheap AS`) > got.findLastIndex((l) => l.startsWith('INSERT INTO')), 'view before the rows')
    // The saved file restores with psql into an empty database: same rows, same next id.
    psql('postgres', ['-c', `CREATE DATABASE ${names.pgCopy}`])
    psql(names.pgCopy, [], text)
    const probe = `SELECT (SELECT md5(string_agg(t::text, ',' ORDER BY id)) FROM ${s}.items t),
      (SELECT count(*) FROM ${s}.big), (SELECT count(*) FROM ${s}.cheap), nextval('${s}.items_id_seq')`
    const copied = psql(names.pgCopy, ['-At', '-c', probe])
    const source = (await query(ids.pg, probe, PG_DATABASE)).rows[0].map(String).join('|')
    check(copied.trim() === source, `copy ${copied.trim()} vs source ${source}`)
    await dialog.getByRole('button', { name: '关闭' }).click()
  })

  await flow.step('a pick of objects from a PostgreSQL database, its schema chosen in the dialog', async () => {
    const s = names.schema
    await contextMenu(page, `d:${ids.pg}:${PG_DATABASE}`, '导出…')
    await dialog.waitFor()
    await dialog.locator('[data-test=export-schema]').click()
    await page.locator('.n-base-select-option').getByText(s, { exact: true }).click()
    const objects = dialog.locator('[data-test=export-objects]')
    await objects.getByText('items', { exact: true }).waitFor()
    await dialog.locator('[data-test=export-pick-all]').click()
    await objects.getByText('items', { exact: true }).click()
    await dialog.locator('[data-test=export-ddl]').click()
    const { text } = await download(page, dialog)
    const got = lines(text)
    check(got[3] === `-- 范围: ${PG_DATABASE}.${s}.items（仅数据）`, `scope line: ${got[3]}`)
    check(got.filter((l) => l.startsWith('INSERT INTO')).length === 4, 'other objects exported')
    await dialog.getByRole('button', { name: '关闭' }).click()
  })

  await flow.step('the objects of a MySQL database as SQL', async () => {
    const d = names.database
    await contextMenu(page, `d:${ids.my}:${d}`, '导出…')
    await dialog.waitFor()
    await dialog.locator('[data-test=export-objects]').getByText('items', { exact: true }).waitFor()
    const kinds = await shownKinds(dialog)
    check(JSON.stringify(kinds) === JSON.stringify(['表（1）', '视图（0）', '函数与过程（1）', '触发器（1）', '事件（0）']), `kinds: ${JSON.stringify(kinds)}`)
    const { name, text } = await download(page, dialog)
    check(name === `${d}.sql`, `saved as ${name}`)
    const got = lines(text)
    // One object: the scope line names it once, as database.table.
    check(got[2] === `-- 数据库: ${d}` && got[3] === `-- 范围: ${d}.items（数据与结构）`, `head: ${JSON.stringify(got.slice(0, 5))}`)
    check(got.some((l) => l.startsWith('CREATE TABLE `items`')), 'no CREATE TABLE')
    check(got.filter((l) => l.startsWith('INSERT INTO')).length === 2, 'rows missing')
    // Replayed with mariadb into an empty database: the rows, the function and
    // the trigger, which works there as in the source.
    mariadb(['-e', `CREATE DATABASE ${names.myCopy}`])
    mariadb([names.myCopy], text)
    const probe = (db) => `SELECT (SELECT GROUP_CONCAT(CONCAT_WS(':', id, name, note) ORDER BY id) FROM ${db}.items),
      (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '${db}'),
      (SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '${db}')`
    const source = (await query(ids.my, probe(d))).rows[0].map(String).join('|')
    const copied = (await query(ids.my, probe(names.myCopy))).rows[0].map(String).join('|')
    check(copied === source && source.endsWith('|1|1'), `copy ${copied} vs source ${source}`)
    await query(ids.my, `INSERT INTO ${names.myCopy}.items (name, note) VALUES ('丙', 'quiet')`)
    const note = (await query(ids.my, `SELECT note FROM ${names.myCopy}.items WHERE name = '丙'`)).rows[0][0]
    check(note === 'QUIET!', `trigger on the copy gave ${note}`)
    await dialog.getByRole('button', { name: '关闭' }).click()
  })

  await flow.step('a MySQL database without its triggers, the kind unticked in the dialog', async () => {
    const d = names.database
    await contextMenu(page, `d:${ids.my}:${d}`, '导出…')
    await dialog.waitFor()
    await shownKinds(dialog)
    await dialog.locator('[data-test=export-kind-triggers]').click()
    const { text } = await download(page, dialog)
    const got = lines(text)
    check(got.includes('-- 对象类型: 仅表、视图、函数与过程、事件'), `head: ${JSON.stringify(got.slice(0, 7))}`)
    check(!text.includes('TRIGGER'), 'a trigger was exported')
    check(got.some((l) => l.startsWith('CREATE') && l.includes('FUNCTION `shout`')), 'the function is missing')
    await dialog.getByRole('button', { name: '关闭' }).click()
  })
}

/** Drops this run's fixtures; each drop is tried even when another fails. */
export async function cleanup() {
  if (!session) return
  const tries = []
  if (ids.pg) tries.push(query(ids.pg, `DROP SCHEMA IF EXISTS ${names.schema} CASCADE`, PG_DATABASE))
  if (ids.my) tries.push(query(ids.my, `DROP DATABASE IF EXISTS ${names.database}`))
  if (ids.my) tries.push(query(ids.my, `DROP DATABASE IF EXISTS ${names.myCopy}`))
  tries.push((async () => psql('postgres', ['-c', `DROP DATABASE IF EXISTS ${names.pgCopy} WITH (FORCE)`]))())
  for (const r of await Promise.allSettled(tries)) {
    if (r.status === 'rejected') console.log(`  (cleanup: ${r.reason?.message ?? r.reason})`)
  }
}
