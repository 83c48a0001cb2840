// The SQL editor as a daily tool, on both engines: the statement under the
// cursor among three, history after a reload, column completion through an
// alias, formatting, EXPLAIN, copying rows as INSERT and the confirmation for
// a DELETE without WHERE. Fixtures carry this run's suffix and are dropped by
// cleanup().
import { execFileSync } from 'node:child_process'
import { api, check, login } from '../harness.mjs'

const PG_DATABASE = 'lumio_test'
const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const names = {
  pgConn: `编辑器 PG ${suffix}`,
  myConn: `编辑器 MySQL ${suffix}`,
  pgTable: `e2e_ed_${suffix}`,
  myDatabase: `e2e_ed_${suffix}`,
}
const ids = { pg: 0, my: 0 }
/** This flow's own session: `env` with a token of its own. */
let session = null


const query = (id, sql, database = '') => api(session, 'POST', `/connections/${id}/query`, { sql, database, max_rows: 0 })


const activeSql = (page) => page.locator('.n-tab-pane:visible [data-test=sql-tab]')

/** Replaces the editor's text and puts the cursor right after `marker` (or at the end). */
async function typeSql(page, text, marker) {
  const tab = activeSql(page)
  await tab.locator('.cm-content').click()
  await page.keyboard.press('ControlOrMeta+a')
  await page.keyboard.press('Delete')
  await page.keyboard.insertText(text)
  // Typed into the editor, not into whatever a closing dialog gave the focus back to.
  await tab.locator('.cm-content').filter({ hasText: text.split('\n')[0] }).waitFor()
  if (marker !== undefined) {
    const at = text.indexOf(marker)
    check(at >= 0, `marker ${marker} not in the text`)
    const back = text.length - (at + marker.length)
    for (let i = 0; i < back; i++) await page.keyboard.press('ArrowLeft')
  }
  return tab
}

/** Column names of the result grid (each header also shows the column's type below its name). */
async function headers(tab) {
  return (await tab.locator('[data-test=result-grid] .vg-th .col-head > span:first-child').allInnerTexts()).map((t) => t.trim())
}

async function openQuery(page, connId) {
  await page.locator(`[data-node-key="c:${connId}"]`).click({ button: 'right' })
  await page.locator('.n-dropdown-option').getByText('新建查询', { exact: true }).click()
  await activeSql(page).locator('.cm-content').waitFor()
}

export default async function editorFlow({ flow, page, env, shot, browser }) {
  await flow.step('fixtures on both servers and a fresh session', async () => {
    const e = process.env
    for (const k of ['LUMIO_TEST_PG_HOST', 'LUMIO_TEST_MYSQL_HOST']) check(e[k], `missing ${k}: source .test-servers/env`)
    session = await login(env)
    const base = { params: {}, description: '' }
    ids.pg = (
      await api(session, 'POST', '/connections', {
        ...base,
        name: names.pgConn,
        engine: 'postgres',
        host: e.LUMIO_TEST_PG_HOST,
        port: Number(e.LUMIO_TEST_PG_PORT),
        username: e.LUMIO_TEST_PG_USER,
        password: e.LUMIO_TEST_PG_PASSWORD,
        database: PG_DATABASE,
      })
    ).id
    ids.my = (
      await api(session, 'POST', '/connections', {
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
    await query(ids.pg, `CREATE TABLE ${names.pgTable} (film_id int PRIMARY KEY, title text, rating text)`, PG_DATABASE)
    await query(ids.pg, `INSERT INTO ${names.pgTable} VALUES (1, 'O''Brien', NULL), (2, 'Zoo', 'PG')`, PG_DATABASE)
    await query(ids.my, `CREATE DATABASE ${names.myDatabase}`)
    await query(ids.my, `CREATE TABLE ${names.myDatabase}.film (film_id int PRIMARY KEY, title varchar(64))`)
    await query(ids.my, `INSERT INTO ${names.myDatabase}.film VALUES (1, 'a'), (2, 'b'), (3, 'c')`)
    // The flows before may have ended logged out: this page takes the new session.
    await page.goto(env.base + '/login')
    await page.evaluate((t) => localStorage.setItem('lumio.token', t), session.token)
    await page.goto(env.base + '/')
    await page.locator(`[data-node-key="c:${ids.pg}"]`).waitFor()
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.base })
  })

  const three = 'SELECT 1 AS first_col;\nSELECT 2 AS second_col;\nSELECT 3 AS third_col;'

  await flow.step('PostgreSQL: Ctrl+Enter runs the statement under the cursor among three', async () => {
    await openQuery(page, ids.pg)
    const tab = await typeSql(page, three, 'SELECT 2')
    await tab.locator('.cm-current-statement').filter({ hasText: 'second_col' }).waitFor()
    await page.keyboard.press('Control+Enter')
    await tab.locator('[data-test=sql-summary]').filter({ hasText: '返回 1 行' }).waitFor()
    await tab.locator('[data-test=result-grid] .vg-th').filter({ hasText: 'second_col' }).first().waitFor()
    const h = await headers(tab)
    check(h.length === 1 && h[0] === 'second_col', `headers: ${h}`)
    const type = await tab.locator('[data-test=result-grid] [data-test=col-type]').innerText()
    check(type === 'int4', `column type shown: ${type}`)
    await shot('30-editor-statement-at-cursor')
  })

  await flow.step('the statement comes back from history after a reload', async () => {
    await page.reload()
    const tab = activeSql(page)
    await tab.locator('.cm-content').waitFor()
    await tab.locator('[data-test=open-history]').click()
    const drawer = page.locator('[data-test=history-drawer]')
    await drawer.locator('[data-test=history-search]').locator('input').fill('second_col')
    const entry = drawer.locator('[data-test=history-entry]').filter({ hasText: 'SELECT 2 AS second_col' })
    await entry.first().waitFor()
    check((await drawer.locator('[data-test=history-entry]').count()) === 1, 'search shows other entries')
    await shot('31-editor-history')
    await entry.first().locator('[data-test=history-run]').click()
    await tab.locator('[data-test=result-grid] .vg-th').filter({ hasText: 'second_col' }).waitFor()
  })

  await flow.step('completion offers the columns of an aliased table', async () => {
    const tab = await typeSql(page, `SELECT f.ti FROM ${names.pgTable} f`, 'f.ti')
    await page.keyboard.press('Control+Space')
    const option = page.locator('.cm-tooltip-autocomplete li').filter({ hasText: 'title' })
    await option.first().waitFor()
    await shot('32-editor-alias-completion')
    await page.keyboard.press('Enter')
    const text = await tab.locator('.cm-content').innerText()
    check(text.includes(`SELECT f.title FROM ${names.pgTable} f`), `text after completion: ${text}`)
  })

  await flow.step('format rewrites the text in the dialect', async () => {
    const tab = await typeSql(page, `select film_id,title from ${names.pgTable} where film_id>1`)
    await tab.locator('[data-test=format-sql]').click()
    await tab.locator('.cm-line').filter({ hasText: /^\s*FROM$/ }).waitFor()
    const text = await tab.locator('.cm-content').innerText()
    check(/^SELECT\n\s+film_id,\n\s+title\nFROM\n/.test(text), `formatted: ${JSON.stringify(text)}`)
  })

  await flow.step('EXPLAIN draws the plan as a tree with cost and rows', async () => {
    const tab = await typeSql(page, `SELECT * FROM ${names.pgTable} WHERE rating = 'PG'`)
    await tab.locator('[data-test=explain-sql]').click()
    const node = tab.locator('[data-test=explain-node]').filter({ hasText: `Seq Scan on ${names.pgTable}` })
    await node.waitFor()
    check((await node.locator('[data-test=explain-cost]').count()) === 1, 'no cost on the scan node')
    check((await node.locator('[data-test=explain-rows]').count()) === 1, 'no rows on the scan node')
    await shot('33-editor-explain')
  })

  await flow.step('rows are copied as INSERT statements', async () => {
    const tab = await typeSql(page, `SELECT film_id, title, rating FROM ${names.pgTable} ORDER BY film_id`)
    await page.keyboard.press('Control+Enter')
    await tab.locator('[data-test=sql-summary]').filter({ hasText: '返回 2 行' }).waitFor()
    await tab.locator('[data-test=result-copy]').click()
    await page.locator('.n-dropdown-option').getByText('复制为 INSERT 语句', { exact: true }).click()
    await page.locator('.n-message').filter({ hasText: '已复制 2 行' }).waitFor()
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    const want = [
      `INSERT INTO "${names.pgTable}" ("film_id", "title", "rating") VALUES (1, 'O''Brien', NULL);`,
      `INSERT INTO "${names.pgTable}" ("film_id", "title", "rating") VALUES (2, 'Zoo', 'PG');`,
    ].join('\n')
    check(copied === want, `clipboard: ${copied}`)
  })

  await flow.step('a DELETE without WHERE asks first; cancel keeps the rows', async () => {
    const tab = await typeSql(page, `SELECT 1;\nDELETE FROM ${names.pgTable}`)
    await page.keyboard.press('Control+Enter')
    const dialog = page.locator('.n-dialog').filter({ hasText: 'DELETE 语句没有 WHERE 条件' })
    await dialog.waitFor()
    await shot('34-editor-delete-confirm')
    await dialog.getByRole('button', { name: '取消' }).click()
    await dialog.waitFor({ state: 'hidden' })
    const left = await query(ids.pg, `SELECT count(*) FROM ${names.pgTable}`, PG_DATABASE)
    check(String(left.rows[0][0]) === '2', `rows left after cancel: ${left.rows[0][0]}`)
    await page.keyboard.press('Control+Enter')
    await dialog.waitFor()
    await dialog.getByRole('button', { name: '仍然执行' }).click()
    await tab.locator('[data-test=sql-summary]').filter({ hasText: '影响 2 行' }).waitFor()
  })

  await flow.step('PostgreSQL: an error shows its HINT and SQLSTATE and the editor underlines the place', async () => {
    browser.expectFailure(`/connections/${ids.pg}/query`)
    const tab = await typeSql(page, `SELECT 1;\nSELECT film_id,\n  titel FROM ${names.pgTable};`, 'titel')
    await page.keyboard.press('Control+Enter')
    await tab.locator('[data-test=sql-error]').waitFor()
    const info = await tab.locator('[data-test=sql-error-info]').innerText()
    check(info.includes('HINT: Perhaps you meant to reference the column') && info.includes('SQLSTATE 42703') && info.includes('第 2 行第 3 列'), `details: ${info}`)
    const marked = await tab.locator('[data-test=sql-error-mark]').allInnerTexts()
    check(marked.join('') === 'titel', `underlined: ${JSON.stringify(marked)}`)
    // The next edit takes the mark away.
    await page.keyboard.type(' ')
    await tab.locator('[data-test=sql-error-mark]').waitFor({ state: 'detached' })
  })

  await flow.step('MySQL: the statement at the cursor, completion and EXPLAIN', async () => {
    await openQuery(page, ids.my)
    const tab = await typeSql(page, `USE_DB;\nSELECT film_id FROM ${names.myDatabase}.film WHERE film_id > 1;\nSELECT 'x;y' AS z;`.replace('USE_DB', 'SELECT 0 AS zero'), 'film_id > 1')
    await page.keyboard.press('Control+Enter')
    await tab.locator('[data-test=sql-summary]').filter({ hasText: '返回 2 行' }).waitFor()
    await tab.locator('[data-test=result-grid] .vg-th').filter({ hasText: 'film_id' }).first().waitFor()
    check((await headers(tab)).includes('film_id'), `headers: ${await headers(tab)}`)

    await typeSql(page, `SELECT m. FROM ${names.myDatabase}.film m`, 'm.')
    await page.keyboard.press('Control+Space')
    await page.locator('.cm-tooltip-autocomplete li').filter({ hasText: 'title' }).first().waitFor()
    await page.keyboard.press('Escape')

    await typeSql(page, `SELECT * FROM ${names.myDatabase}.film WHERE title = 'b'`)
    await tab.locator('[data-test=explain-sql]').click()
    await tab.locator('[data-test=explain-node]').filter({ hasText: 'table film' }).waitFor()
    await shot('35-editor-mysql-explain')
  })

  await flow.step('MySQL: times and bytes show and copy in MariaDB\'s own form; the copied INSERT runs in the mariadb client', async () => {
    const typed = `${names.myDatabase}.typed`
    await query(ids.my, `CREATE TABLE ${typed} (id INT PRIMARY KEY, at DATETIME, ts TIMESTAMP NULL, d DATE, b VARBINARY(8))`)
    await query(ids.my, `INSERT INTO ${typed} VALUES (1, '2006-02-15 05:03:42', '2006-02-15 05:03:42', '2006-02-14', 0xff00)`)
    const tab = await typeSql(page, `SELECT * FROM ${typed}`)
    await page.keyboard.press('Control+Enter')
    await tab.locator('[data-test=sql-summary]').filter({ hasText: '返回 1 行' }).waitFor()
    // The step before also ended on one row: wait for this result's own row.
    await tab.locator('[data-test=result-grid] .vg-row .cell').filter({ hasText: '2006-02-14' }).first().waitFor()
    const cells = (await tab.locator('[data-test=result-grid] .vg-row .cell').allInnerTexts()).map((t) => t.trim())
    for (const want of ['2006-02-15 05:03:42', '2006-02-14', '0xff00 (2 字节)']) check(cells.includes(want), `cells: ${cells.join(' | ')}`)
    check(!cells.some((c) => /T\d\d:.*Z$/.test(c)), `an RFC 3339 time in the grid: ${cells.join(' | ')}`)

    await tab.locator('[data-test=result-copy]').click()
    await page.locator('.n-dropdown-option').getByText('复制为 INSERT 语句', { exact: true }).click()
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    const want = `INSERT INTO \`${names.myDatabase}\`.\`typed\` (\`id\`, \`at\`, \`ts\`, \`d\`, \`b\`) VALUES (1, '2006-02-15 05:03:42', '2006-02-15 05:03:42', '2006-02-14', 0xff00);`
    check(copied === want, `clipboard: ${copied}`)

    // The copy, as the clipboard holds it, through the official client into an empty table of the same shape.
    await query(ids.my, `DELETE FROM ${typed}`)
    const e = process.env
    execFileSync('mariadb', ['-h', e.LUMIO_TEST_MYSQL_HOST, '-P', e.LUMIO_TEST_MYSQL_PORT, '-u', e.LUMIO_TEST_MYSQL_USER, `-p${e.LUMIO_TEST_MYSQL_PASSWORD}`, '--batch'], {
      input: copied,
      stdio: ['pipe', 'ignore', 'pipe'],
    })
    const back = await query(ids.my, `SELECT id, CAST(at AS CHAR), CAST(ts AS CHAR), CAST(d AS CHAR), HEX(b) FROM ${typed}`)
    check(JSON.stringify(back.rows) === JSON.stringify([[1, '2006-02-15 05:03:42', '2006-02-15 05:03:42', '2006-02-14', 'FF00']]), `replayed: ${JSON.stringify(back.rows)}`)
  })

  await flow.step('MySQL: a syntax error names its number and line, and the editor underlines the place', async () => {
    browser.expectFailure(`/connections/${ids.my}/query`)
    const tab = await typeSql(page, `SELECT 0 AS zero;\nSELECT film_id\nFROM ${names.myDatabase}.film\nWHERE film_id = 1 LIMT 5;`, 'LIMT')
    await page.keyboard.press('Control+Enter')
    await tab.locator('[data-test=sql-error]').waitFor()
    await tab.locator('[data-test=sql-error-info]').filter({ hasText: '错误号 1064' }).waitFor()
    const marked = await tab.locator('[data-test=sql-error-mark]').allInnerTexts()
    check(marked.join('') === 'LIMT', `underlined: ${JSON.stringify(marked)}`)
    await shot('36-editor-mysql-error-place')
  })

  await flow.step('MySQL: 全部执行 opens a result tab per query and enters the history once', async () => {
    const tab = await typeSql(page, `SELECT 1 AS one;\nCREATE TEMPORARY TABLE ${names.myDatabase}.tmp_run (n INT);\nINSERT INTO ${names.myDatabase}.tmp_run VALUES (7), (8);\nSELECT n FROM ${names.myDatabase}.tmp_run ORDER BY n;`)
    await tab.locator('[data-test=run-all-sql]').click()
    // A run without a fault opens on its first result.
    await tab.locator('[data-test=run-result-1] [data-test=result-grid] .vg-row .cell').filter({ hasText: '1' }).first().waitFor()
    await shot('37-editor-run-all-results')
    await tab.locator('.n-tabs-tab').filter({ hasText: '结果 2' }).click()
    await tab.locator('[data-test=run-result-2] [data-test=result-grid] .vg-row .cell').first().waitFor()
    const second = (await tab.locator('[data-test=run-result-2] [data-test=result-grid] .vg-row .cell').allInnerTexts()).map((t) => t.trim())
    check(JSON.stringify(second) === JSON.stringify(['7', '8']), `second result: ${JSON.stringify(second)}`)
    await tab.locator('[data-test=open-history]').click()
    const entries = page.locator('[data-test=history-entry]')
    await entries.first().waitFor()
    const first = await entries.first().innerText()
    check(first.includes('SELECT 1 AS one;') && first.includes('tmp_run ORDER BY n;'), `newest history entry: ${first}`)
    await page.keyboard.press('Escape')
    // Closed before the next step types: a closing dialog hands the focus back to its button.
    await entries.first().waitFor({ state: 'detached' })
  })

  await flow.step('logging out keeps the typed SQL; after login a bar offers it again', async () => {
    const text = `SELECT 'kept across logout ${suffix}' AS kept;`
    await typeSql(page, text)
    await page.locator('[data-test=user-menu]').click()
    await page.getByText('退出登录', { exact: true }).click()
    await page.waitForURL('**/login')
    await page.locator('input[name=password]').fill(env.password)
    await page.getByRole('button', { name: '登录' }).click()
    await page.locator('[data-test=drafts-bar]').waitFor()
    await shot('38-editor-drafts-after-login')
    await page.locator('[data-test=drafts-restore]').click()
    await page.locator('[data-test=drafts-bar]').waitFor({ state: 'detached' })
    await activeSql(page).locator('.cm-content').filter({ hasText: `kept across logout ${suffix}` }).waitFor()
    check((await page.evaluate(() => localStorage.getItem('lumio.sqlDrafts'))) === null, 'drafts still kept after restoring')
  })
}

/** Drops this run's fixtures and connections; each drop is tried even when another fails. */
export async function cleanup(env) {
  if (!env?.password || (!ids.pg && !ids.my)) return
  session = await login(env)
  const tries = []
  if (ids.pg) tries.push(query(ids.pg, `DROP TABLE IF EXISTS ${names.pgTable}`, PG_DATABASE))
  if (ids.my) tries.push(query(ids.my, `DROP DATABASE IF EXISTS ${names.myDatabase}`))
  for (const r of await Promise.allSettled(tries)) {
    if (r.status === 'rejected') console.log(`  (cleanup: ${r.reason?.message ?? r.reason})`)
  }
}
