// Connections against the real test servers → table browsing and row editing →
// SQL editor → database create/drop → logout. Fixtures are created through the
// API under names unique to this run and dropped by cleanup(), whatever failed.
import { api, check, contextMenu, login, node, reveal } from '../harness.mjs'

const REQUIRED = [
  'LUMIO_TEST_PG_HOST',
  'LUMIO_TEST_PG_PORT',
  'LUMIO_TEST_PG_USER',
  'LUMIO_TEST_PG_PASSWORD',
  'LUMIO_TEST_MYSQL_HOST',
  'LUMIO_TEST_MYSQL_PORT',
  'LUMIO_TEST_MYSQL_USER',
  'LUMIO_TEST_MYSQL_PASSWORD',
]
const PG_DATABASE = 'lumio_test'
const ROWS = 120

const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const names = {
  pgConn: `PG 测试 ${suffix}`,
  myConn: `MySQL 测试 ${suffix}`,
  pgSchema: `e2e_${suffix}`,
  myDatabase: `e2e_${suffix}`,
  adminDatabase: `e2e_${suffix}_admin`,
  table: 'items',
  events: 'events',
}
// Bytes that are not UTF-8, so the API sends them in the 0x form.
const PAYLOAD_HEX = '00FF10E29C'
const ids = { pg: 0, my: 0 }

const query = (env, id, sql, database = '') => api(env, 'POST', `/connections/${id}/query`, { sql, database, max_rows: 0 })

async function connId(env, name) {
  const list = await api(env, 'GET', '/connections')
  const c = list.find((x) => x.name === name)
  check(c, `connection ${name} not in the list`)
  return c.id
}

async function expand(page, key) {
  await (await reveal(page, key)).click()
}

async function createConnection(page, engineLabel, fields) {
  await page.locator('[data-test=new-connection]').first().click()
  const dialog = page.locator('[data-test=connection-dialog]')
  await dialog.waitFor()
  await dialog.getByText(engineLabel, { exact: true }).click()
  for (const [name, value] of Object.entries(fields)) await dialog.locator(`input[name=${name}]`).fill(String(value))
  await dialog.locator('[data-test=test-connection]').click()
  const result = dialog.locator('[data-test=test-result]')
  await result.waitFor()
  const cls = await result.getAttribute('class')
  check(!cls.includes('error'), `test failed: ${await result.innerText()}`)
  return dialog
}

async function saveConnection(page, dialog, name) {
  await dialog.locator('[data-test=save-connection]').click()
  await dialog.waitFor({ state: 'hidden' })
  await page.locator('.n-tree-node', { hasText: name }).first().waitFor()
}

/** Waits until the active table tab's summary matches. */
async function summary(tab, re) {
  const s = tab.locator('[data-test=grid-summary]')
  await s.filter({ hasText: re }).waitFor()
  return s.innerText()
}

async function firstCell(tab, col) {
  // The row number and the row actions sit before the cells.
  return (await tab.locator('.vg-row').first().locator('.vg-cell').nth(col).innerText()).trim()
}

/** Waits until the first row's cell of column `col` shows exactly `want`. */
async function firstCellIs(tab, col, want) {
  await tab.locator(`.vg-row[data-row="0"] .vg-cell[data-col-key="c${col}"]`).filter({ hasText: new RegExp(`^${want}$`) }).waitFor()
}

async function sqlRun(page, sql) {
  const tab = page.locator('.n-tab-pane:visible [data-test=sql-tab]')
  const editor = tab.locator('.cm-content')
  await editor.click()
  await page.keyboard.press('ControlOrMeta+a')
  await page.keyboard.press('Delete')
  await page.keyboard.insertText(sql)
  await page.keyboard.press('Control+Enter')
  return tab
}

export default async function dataFlow({ flow, page, env, shot, browser }) {
  await flow.step('test servers are configured', async () => {
    const missing = REQUIRED.filter((k) => !process.env[k])
    check(!missing.length, `missing ${missing.join(', ')}: source .test-servers/env (bash scripts/testdb.sh start)`)
    check(env.token, 'no session from the auth flow')
  })
  const e = process.env

  await flow.step('create a PostgreSQL connection after a successful test', async () => {
    const dialog = await createConnection(page, 'PostgreSQL', {
      name: names.pgConn,
      host: e.LUMIO_TEST_PG_HOST,
      port: e.LUMIO_TEST_PG_PORT,
      username: e.LUMIO_TEST_PG_USER,
      password: e.LUMIO_TEST_PG_PASSWORD,
      database: PG_DATABASE,
    })
    await shot('10-connection-dialog')
    await saveConnection(page, dialog, names.pgConn)
    ids.pg = await connId(env, names.pgConn)
  })

  await flow.step('create a MySQL connection after a successful test', async () => {
    const dialog = await createConnection(page, 'MySQL', {
      name: names.myConn,
      host: e.LUMIO_TEST_MYSQL_HOST,
      port: e.LUMIO_TEST_MYSQL_PORT,
      username: e.LUMIO_TEST_MYSQL_USER,
      password: e.LUMIO_TEST_MYSQL_PASSWORD,
    })
    await saveConnection(page, dialog, names.myConn)
    ids.my = await connId(env, names.myConn)
  })

  await flow.step('a saved connection can be tested from its menu', async () => {
    await contextMenu(page, `c:${ids.my}`, '测试连接')
    await page.locator('.n-message').filter({ hasText: e.LUMIO_TEST_MYSQL_PORT }).waitFor()
  })

  await flow.step('fixture tables', async () => {
    await query(env, ids.pg, `CREATE SCHEMA ${names.pgSchema}`, PG_DATABASE)
    await query(
      env,
      ids.pg,
      `CREATE TABLE ${names.pgSchema}.${names.table} (id serial PRIMARY KEY, name text NOT NULL, qty integer NOT NULL, note text)`,
      PG_DATABASE,
    )
    await query(
      env,
      ids.pg,
      `INSERT INTO ${names.pgSchema}.${names.table} (name, qty, note) SELECT 'item-' || n, n % 7, CASE WHEN n % 2 = 0 THEN NULL ELSE '' END FROM generate_series(1, ${ROWS}) AS n`,
      PG_DATABASE,
    )
    await query(env, ids.my, `CREATE DATABASE ${names.myDatabase}`)
    await query(
      env,
      ids.my,
      `CREATE TABLE ${names.myDatabase}.${names.table} (id int AUTO_INCREMENT PRIMARY KEY, name varchar(64) NOT NULL, qty int NOT NULL)`,
    )
    await query(env, ids.my, `INSERT INTO ${names.myDatabase}.${names.table} (name, qty) VALUES ('甲', 1), ('乙', 2), ('丙', 3)`)
    await query(
      env,
      ids.my,
      `CREATE TABLE ${names.myDatabase}.${names.events} (id int PRIMARY KEY, title varchar(64) NOT NULL, happened datetime NOT NULL, payload blob)`,
    )
    await query(
      env,
      ids.my,
      `INSERT INTO ${names.myDatabase}.${names.events} VALUES (1, 'before', '2006-02-15 04:34:33', X'${PAYLOAD_HEX}')`,
    )
  })

  const pgTableKey = () => `t:${ids.pg}:${PG_DATABASE}:${names.pgSchema}:${names.table}`
  const pgTab = page.locator('.n-tab-pane:visible [data-test=table-tab]')

  await flow.step('the object tree opens a PostgreSQL table', async () => {
    await expand(page, `c:${ids.pg}`)
    await expand(page, `d:${ids.pg}:${PG_DATABASE}`)
    await expand(page, `s:${ids.pg}:${PG_DATABASE}:${names.pgSchema}`)
    await (await reveal(page, pgTableKey())).click()
    await pgTab.waitFor()
    await summary(pgTab, new RegExp(`共 ${ROWS} 行 · 本页 100 行`))
    await shot('11-table')
  })

  await flow.step('paging shows the second page', async () => {
    await pgTab.locator('.n-pagination-item').getByText('2', { exact: true }).click()
    await summary(pgTab, /本页 20 行/)
    check((await firstCell(pgTab, 0)) !== '', 'empty first cell on page 2')
  })

  await flow.step('clicking a column header sorts on the server', async () => {
    const header = pgTab.locator('.vg-th:has(.col-title span:text-is("id"))')
    await header.click()
    await summary(pgTab, /按 id 升序/)
    // The summary names the order at once; the rows follow when the page arrives.
    await firstCellIs(pgTab, 0, '1')
    await header.click()
    await summary(pgTab, /按 id 降序/)
    await firstCellIs(pgTab, 0, String(ROWS))
  })

  await flow.step('a WHERE filter narrows the rows', async () => {
    const filter = pgTab.locator('input[name=filter]')
    await filter.fill('qty = 3')
    await filter.press('Enter')
    // n % 7 = 3 for n in 1..120
    await summary(pgTab, /共 17 行 · 本页 17 行.*已筛选/)
    await shot('12-table-sorted-filtered')
  })

  await flow.step('insert a row', async () => {
    await pgTab.locator('[data-test=insert-row]').click()
    const editor = page.locator('[data-test=row-editor]')
    await editor.waitFor()
    await editor.locator('textarea[name=field-name]').fill('e2e-新行')
    await editor.locator('textarea[name=field-qty]').fill('42')
    await shot('13-row-insert')
    await editor.locator('[data-test=save-row]').click()
    await editor.waitFor({ state: 'hidden' })
    const filter = pgTab.locator('input[name=filter]')
    await filter.fill('qty = 42')
    await filter.press('Enter')
    await summary(pgTab, /共 1 行/)
    check((await firstCell(pgTab, 1)) === 'e2e-新行', `inserted name shows ${await firstCell(pgTab, 1)}`)
  })

  await flow.step('edit the row by its primary key', async () => {
    await pgTab.locator('[aria-label=编辑这一行]').first().click()
    const editor = page.locator('[data-test=row-editor]')
    await editor.waitFor()
    await editor.locator('textarea[name=field-name]').fill('e2e-已修改')
    await editor.locator('[data-test=save-row]').click()
    await editor.waitFor({ state: 'hidden' })
    await pgTab.locator('.vg-row .vg-cell', { hasText: 'e2e-已修改' }).waitFor()
  })

  await flow.step('delete the row after confirming', async () => {
    await pgTab.locator('[aria-label=删除这一行]').first().click()
    const confirm = page.locator('.n-dialog')
    await confirm.getByText('删除行').waitFor()
    await confirm.getByRole('button', { name: '删除' }).click()
    await summary(pgTab, /共 0 行/)
    const left = await query(env, ids.pg, `SELECT count(*) FROM ${names.pgSchema}.${names.table} WHERE qty = 42`, PG_DATABASE)
    check(String(left.rows[0][0]) === '0', `row still stored: ${JSON.stringify(left.rows)}`)
  })

  await flow.step('a query shows its rows and the truncated notice', async () => {
    await contextMenu(page, `c:${ids.pg}`, '新建查询')
    const tab = page.locator('.n-tab-pane:visible [data-test=sql-tab]')
    await tab.locator('.cm-content').waitFor()
    await tab.locator('input[placeholder="最多行数（默认）"]').fill('10')
    await sqlRun(page, 'SELECT n, n * n AS square FROM generate_series(1, 50) AS n')
    await tab.locator('[data-test=sql-summary]').filter({ hasText: '返回 10 行' }).waitFor()
    const notice = tab.locator('[data-test=sql-truncated]')
    await notice.waitFor()
    check((await notice.innerText()).includes('结果已截断'), `notice: ${await notice.innerText()}`)
    await tab.locator('[data-test=result-grid]').getByText('49', { exact: true }).waitFor()
    await shot('14-sql-result')
  })

  await flow.step('a write shows the affected rows', async () => {
    const tab = await sqlRun(page, `UPDATE ${names.pgSchema}.${names.table} SET note = 'e2e' WHERE id <= 3`)
    await tab.locator('[data-test=sql-summary]').filter({ hasText: '影响 3 行' }).waitFor()
  })

  await flow.step("a failing query shows the server's message in place", async () => {
    browser.expectFailure(`/connections/${ids.pg}/query`)
    const tab = await sqlRun(page, `SELECT * FROM e2e_missing_${suffix}`)
    const err = tab.locator('[data-test=sql-error]')
    await err.waitFor()
    const text = await err.innerText()
    check(text.includes(`e2e_missing_${suffix}`) && text.includes('does not exist'), `error shown: ${text}`)
    await shot('15-sql-error')
    await page.emulateMedia({ colorScheme: 'dark' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    await shot('15-sql-error-dark')
    await page.emulateMedia({ colorScheme: 'light' })
  })

  await flow.step('the MySQL table opens from the tree', async () => {
    await expand(page, `c:${ids.my}`)
    await expand(page, `d:${ids.my}:${names.myDatabase}`)
    const key = `t:${ids.my}:${names.myDatabase}:${names.myDatabase}:${names.table}`
    await (await reveal(page, key)).click()
    const tab = page.locator('.n-tab-pane:visible [data-test=table-tab]')
    await summary(tab, /共 3 行 · 本页 3 行/)
    await tab.locator('.vg-row .vg-cell', { hasText: '乙' }).waitFor()
  })

  const eventsTab = page.locator('.n-tab-pane:visible [data-test=table-tab]')
  const editor = page.locator('[data-test=row-editor]')
  const storedEvent = async (id = 1) => {
    const r = await query(
      env,
      ids.my,
      `SELECT title, CAST(happened AS CHAR), HEX(payload) FROM ${names.myDatabase}.${names.events} WHERE id = ${id}`,
    )
    return r.rows[0]
  }

  await flow.step('a MySQL row editor shows the DATETIME as MySQL writes it and the BLOB read-only', async () => {
    await (await reveal(page, `t:${ids.my}:${names.myDatabase}:${names.myDatabase}:${names.events}`)).click()
    await summary(eventsTab, /共 1 行/)
    await eventsTab.locator('.vg-row .vg-cell', { hasText: '2006-02-15 04:34:33' }).waitFor()
    await eventsTab.locator('[aria-label=编辑这一行]').first().click()
    await editor.waitFor()
    const happened = await editor.locator('textarea[name=field-happened]').inputValue()
    check(happened === '2006-02-15 04:34:33', `DATETIME pre-filled as ${happened}`)
    const payload = editor.locator('textarea[name=field-payload]')
    check((await payload.getAttribute('readonly')) !== null, 'the BLOB field is editable')
    check((await payload.inputValue()) === `0x${PAYLOAD_HEX.toLowerCase()}`, `BLOB shown as ${await payload.inputValue()}`)
    await editor.locator('textarea[name=field-title]').fill('after')
    await shot('16-row-editor-mysql')
    await editor.locator('[data-test=save-row]').click()
    await editor.waitFor({ state: 'hidden' })
    const row = await storedEvent()
    check(
      JSON.stringify(row) === JSON.stringify(['after', '2006-02-15 04:34:33', PAYLOAD_HEX]),
      `stored after a title edit: ${JSON.stringify(row)}`,
    )
  })

  await flow.step('editing the DATETIME in place stores the new wall clock, the BLOB untouched', async () => {
    await eventsTab.locator('[aria-label=编辑这一行]').first().click()
    await editor.waitFor()
    const field = editor.locator('textarea[name=field-happened]')
    await field.fill((await field.inputValue()).replace('04:34:33', '05:06:07'))
    await editor.locator('[data-test=save-row]').click()
    await editor.waitFor({ state: 'hidden' })
    await eventsTab.locator('.vg-row .vg-cell', { hasText: '2006-02-15 05:06:07' }).waitFor()
    const row = await storedEvent()
    check(
      JSON.stringify(row) === JSON.stringify(['after', '2006-02-15 05:06:07', PAYLOAD_HEX]),
      `stored after a DATETIME edit: ${JSON.stringify(row)}`,
    )
  })

  await flow.step('a new row leaves the BLOB column out', async () => {
    await eventsTab.locator('[data-test=insert-row]').click()
    await editor.waitFor()
    check((await editor.locator('textarea[name=field-payload]').getAttribute('readonly')) !== null, 'the BLOB field is editable')
    await editor.locator('textarea[name=field-id]').fill('2')
    await editor.locator('textarea[name=field-title]').fill('new')
    await editor.locator('textarea[name=field-happened]').fill('2024-05-01 08:30:00')
    await editor.locator('[data-test=save-row]').click()
    await editor.waitFor({ state: 'hidden' })
    await summary(eventsTab, /共 2 行/)
    const row = await storedEvent(2)
    check(JSON.stringify(row) === JSON.stringify(['new', '2024-05-01 08:30:00', null]), `new row stored as ${JSON.stringify(row)}`)
  })

  await flow.step('create a database, open it, then drop it after confirming', async () => {
    await contextMenu(page, `c:${ids.my}`, '新建数据库')
    const prompt = page.locator('[data-test=name-prompt]')
    await prompt.locator('input[name=object-name]').fill(names.adminDatabase)
    await prompt.locator('[data-test=confirm]').click()
    await prompt.waitFor({ state: 'hidden' })
    const key = `d:${ids.my}:${names.adminDatabase}`
    await expand(page, key)
    await node(page, `${key}:note`).filter({ hasText: '（空）' }).waitFor()
    await shot('17-database-created')
    await contextMenu(page, key, '删除数据库')
    const confirm = page.locator('[data-test=typed-confirm]')
    await confirm.getByText(`确定删除数据库「${names.adminDatabase}」`).waitFor()
    const button = confirm.locator('[data-test=confirm]')
    const input = confirm.locator('input[name=confirm-name]')
    // Only the exact name arms the button.
    await input.fill(names.adminDatabase.slice(0, -1))
    check(await button.isDisabled(), 'drop armed by a partial name')
    await input.fill(names.adminDatabase)
    await button.click()
    await confirm.waitFor({ state: 'hidden' })
    await node(page, key).waitFor({ state: 'detached' })
    // The connection's other databases are listed again, not a lasting "加载中…".
    await reveal(page, `d:${ids.my}:${names.myDatabase}`)
    const dbs = await api(env, 'GET', `/connections/${ids.my}/databases`)
    check(!dbs.some((d) => d.name === names.adminDatabase), 'database still listed by the server')
  })

  await flow.step("a system database is refused with the server's message", async () => {
    browser.expectFailure(`/connections/${ids.pg}/databases`)
    await contextMenu(page, `d:${ids.pg}:postgres`, '删除数据库')
    const confirm = page.locator('[data-test=typed-confirm]')
    await confirm.getByText('确定删除数据库「postgres」').waitFor()
    await confirm.locator('input[name=confirm-name]').fill('postgres')
    await confirm.locator('[data-test=confirm]').click()
    await confirm.locator('[data-test=form-error]').filter({ hasText: 'postgres 是系统数据库，不能删除' }).waitFor()
    await confirm.getByRole('button', { name: '取消' }).click()
    await reveal(page, `d:${ids.pg}:postgres`)
  })

  await flow.step('a logout in one page sends a second page to login', async () => {
    const second = await browser.context.newPage()
    try {
      await second.goto(env.base + '/')
      await second.locator('[data-test=shell]').waitFor()
      await page.locator('[data-test=user-menu]').click()
      await page.getByText('退出登录', { exact: true }).click()
      await page.waitForURL('**/login')
      await second.waitForURL('**/login')
      await second.locator('[data-test=notice]').filter({ hasText: '请重新登录' }).waitFor()
    } finally {
      await second.close()
    }
  })
}

/** Drops this run's fixtures; each drop is tried even when another fails. */
export async function cleanup(env) {
  if (!env?.password || (!ids.pg && !ids.my)) return
  // The flow ends logged out, so a session of its own.
  try {
    env = await login(env)
  } catch (err) {
    return console.log(`  (cleanup: ${err.message})`)
  }
  const tries = []
  if (ids.pg) tries.push(query(env, ids.pg, `DROP SCHEMA IF EXISTS ${names.pgSchema} CASCADE`, PG_DATABASE))
  if (ids.my) {
    tries.push(query(env, ids.my, `DROP DATABASE IF EXISTS ${names.myDatabase}`))
    tries.push(query(env, ids.my, `DROP DATABASE IF EXISTS ${names.adminDatabase}`))
  }
  for (const r of await Promise.allSettled(tries)) {
    if (r.status === 'rejected') console.log(`  (cleanup: ${r.reason?.message ?? r.reason})`)
  }
}
