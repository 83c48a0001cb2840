// Schema objects and the structure editor. MySQL: a trigger and a procedure
// found in the tree with their definitions, a column and an index added
// through the editor after reviewing the generated DDL, then seen in the tree,
// and the index dropped again from the tree after reading its statement.
// PostgreSQL: a trigger, a function and a sequence read from the tree, a
// column, an index and a foreign key added through the editor and dropped
// again the same way.
import { api, check, contextMenu, expand, freshShell, login, node, reveal } from '../harness.mjs'

const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const DB = `e2e_s_${suffix}`
const PG_DATABASE = 'lumio_test'
const PG_SCHEMA = `e2s_${suffix}`
let connId = 0
let pgId = 0

const query = (env, sql, database = DB) => api(env, 'POST', `/connections/${connId}/query`, { sql, database, max_rows: 0 })
const pgQuery = (env, sql) => api(env, 'POST', `/connections/${pgId}/query`, { sql, database: PG_DATABASE, max_rows: 0 })

// The structure editor's review of the edit: its statements, then applied.
async function reviewAndApply(page, tab, expected) {
  await tab.locator('[data-test=preview-ddl]').click()
  const review = page.locator('[data-test=ddl-review]')
  const ddl = review.locator('[data-test=ddl-preview]')
  await ddl.waitFor()
  const text = await ddl.innerText()
  for (const part of expected) check(text.includes(part), `reviewed DDL lacks ${part}: ${text}`)
  await review.locator('[data-test=apply-ddl]').click()
  await review.locator('[data-test=ddl-outcome]').filter({ hasText: '全部执行成功' }).waitFor()
  await review.locator('.n-card-header__close').click()
}

// The switcher arrow unfolds a node; a click on a table's label opens its data instead.
async function unfold(page, key) {
  const n = await reveal(page, key)
  await n.locator('.n-tree-node-switcher').click()
}

export default async function structureFlow({ flow, page, env, shot }) {
  const e = process.env
  await flow.step('a MySQL database with a table, a trigger and a procedure', async () => {
    check(e.LUMIO_TEST_MYSQL_HOST, 'LUMIO_TEST_MYSQL_* not set: source .test-servers/env')
    env = await login(env)
    const c = await api(env, 'POST', '/connections', {
      name: `结构 ${suffix}`,
      engine: 'mysql',
      host: e.LUMIO_TEST_MYSQL_HOST,
      port: Number(e.LUMIO_TEST_MYSQL_PORT),
      username: e.LUMIO_TEST_MYSQL_USER,
      password: e.LUMIO_TEST_MYSQL_PASSWORD,
      database: '',
      params: {},
      description: '',
    })
    connId = c.id
    await query(env, `CREATE DATABASE ${DB}`, '')
    await query(env, 'CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL)')
    await query(env, "INSERT INTO items VALUES (1, 'apple'), (2, 'pear')")
    await query(env, "CREATE TRIGGER items_bi BEFORE INSERT ON items FOR EACH ROW SET NEW.name = TRIM(NEW.name)")
    await query(env, 'CREATE PROCEDURE count_items() SELECT COUNT(*) FROM items')
    // The flows before may have ended logged out: this page takes the new session.
    await freshShell(page, env.base, env.token)
  })

  const db = `d:${connId}:${DB}`
  const table = `t:${connId}:${DB}:${DB}:items`

  await flow.step('the trigger and the procedure show their definitions from the server', async () => {
    await (await reveal(page, `c:${connId}`)).click()
    await (await reveal(page, db)).click()
    await (await reveal(page, `${db}:g:trigger`)).click()
    await (await reveal(page, `${db}:g:trigger:items.items_bi`)).click()
    const modal = page.locator('[data-test=object-definition]')
    await modal.locator('[data-test=definition-text]').filter({ hasText: 'BEFORE INSERT ON' }).waitFor()
    await shot('40-trigger-definition')
    await modal.locator('.n-card-header__close').click()
    await (await reveal(page, `${db}:g:procedure`)).click()
    await (await reveal(page, `${db}:g:procedure:count_items`)).click()
    await modal.locator('[data-test=definition-text]').filter({ hasText: 'SELECT COUNT(*) FROM items' }).waitFor()
    await modal.locator('[data-test=definition-to-sql]').click()
    await page.locator('.n-tab-pane:visible [data-test=sql-tab] .cm-content').filter({ hasText: 'count_items' }).waitFor()
  })

  await flow.step('a column and an index added through the editor after reviewing the DDL', async () => {
    await contextMenu(page, table, '编辑表结构')
    const tab = page.locator('.n-tab-pane:visible [data-test=structure-tab]')
    await tab.locator('[data-test=column-row]').nth(1).waitFor()
    await tab.locator('[data-test=add-column]').click()
    const row = tab.locator('[data-test=column-row]').nth(2)
    await row.locator('input[name=col-name]').fill('price')
    await row.locator('input[name=col-type]').fill('decimal')
    await page.keyboard.press('Escape')
    await row.locator('input[name=col-length]').fill('10,2')
    await tab.locator('.n-tabs-tab').filter({ hasText: '索引' }).click()
    await tab.locator('[data-test=add-index]').click()
    await tab.locator('[data-test=index-row] [data-test=idx-columns]').click()
    await page.locator('.n-base-select-option').filter({ hasText: /^price$/ }).click()
    await page.keyboard.press('Escape')
    await tab.locator('[data-test=preview-ddl]').click()
    const review = page.locator('[data-test=ddl-review]')
    const ddl = review.locator('[data-test=ddl-preview]')
    await ddl.waitFor()
    const text = await ddl.innerText()
    check(text.includes('ADD COLUMN `price` decimal(10,2) NULL'), `reviewed DDL: ${text}`)
    check(text.includes('ADD INDEX `idx_items_1` (`price`)'), `reviewed DDL: ${text}`)
    check((await review.innerText()).includes('MySQL 的 DDL 不能回滚'), 'the non-transactional note is shown')
    await shot('41-structure-review')
    await review.locator('[data-test=apply-ddl]').click()
    await review.locator('[data-test=ddl-outcome]').filter({ hasText: '全部执行成功' }).waitFor()
    await review.locator('.n-card-header__close').click()
  })

  await flow.step('the new column and index show in the tree', async () => {
    await unfold(page, table)
    await reveal(page, `${table}:col:price`)
    await (await reveal(page, `${table}:g:index`)).click()
    await reveal(page, `${table}:g:index:idx_items_1`)
    await shot('42-tree-index')
  })

  await flow.step('the index dropped from the tree after reading its statement', async () => {
    await contextMenu(page, `${table}:g:index:idx_items_1`, '删除…')
    const confirm = page.locator('[data-test=object-action]')
    const statement = confirm.locator('[data-test=action-statement]')
    await statement.filter({ hasText: 'DROP INDEX' }).waitFor()
    check((await statement.innerText()).trim() === `DROP INDEX \`idx_items_1\` ON \`${DB}\`.\`items\``, await statement.innerText())
    await confirm.locator('[data-test=confirm]').click()
    await confirm.waitFor({ state: 'hidden' })
    await node(page, `${table}:g:index:idx_items_1`).waitFor({ state: 'detached' })
  })

  await flow.step('a PostgreSQL schema with a trigger, its function and a sequence', async () => {
    check(e.LUMIO_TEST_PG_HOST, 'LUMIO_TEST_PG_* not set: source .test-servers/env')
    env = await login(env)
    const c = await api(env, 'POST', '/connections', {
      name: `结构 PG ${suffix}`,
      engine: 'postgres',
      host: e.LUMIO_TEST_PG_HOST,
      port: Number(e.LUMIO_TEST_PG_PORT),
      username: e.LUMIO_TEST_PG_USER,
      password: e.LUMIO_TEST_PG_PASSWORD,
      database: PG_DATABASE,
      params: {},
      description: '',
    })
    pgId = c.id
    for (const sql of [
      `CREATE SCHEMA ${PG_SCHEMA}`,
      `CREATE TABLE ${PG_SCHEMA}.parents (id integer PRIMARY KEY)`,
      `CREATE TABLE ${PG_SCHEMA}.kids (id integer PRIMARY KEY, name text)`,
      `CREATE SEQUENCE ${PG_SCHEMA}.kid_seq START 100`,
      `SELECT nextval('${PG_SCHEMA}.kid_seq')`,
      `CREATE FUNCTION ${PG_SCHEMA}.trim_name() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN NEW.name := trim(NEW.name); RETURN NEW; END$$`,
      `CREATE TRIGGER kids_trim BEFORE INSERT ON ${PG_SCHEMA}.kids FOR EACH ROW EXECUTE FUNCTION ${PG_SCHEMA}.trim_name()`,
    ])
      await pgQuery(env, sql)
    await freshShell(page, env.base, env.token)
  })

  const schema = `s:${pgId}:${PG_DATABASE}:${PG_SCHEMA}`
  const kids = `t:${pgId}:${PG_DATABASE}:${PG_SCHEMA}:kids`
  const modal = page.locator('[data-test=object-definition]')
  const definition = async (key, text) => {
    await (await reveal(page, key)).click()
    await modal.locator('[data-test=definition-text]').filter({ hasText: text }).waitFor()
    await modal.locator('.n-card-header__close').click()
  }

  await flow.step('the PostgreSQL trigger, function and sequence show their definitions', async () => {
    await expand(page, `c:${pgId}`)
    await expand(page, `d:${pgId}:${PG_DATABASE}`)
    await expand(page, schema)
    await expand(page, `${schema}:g:trigger`)
    await definition(`${schema}:g:trigger:kids.kids_trim`, 'BEFORE INSERT ON')
    await expand(page, `${schema}:g:function`)
    const fn = page.locator(`[data-node-key^="${schema}:g:function:trim_name"]`)
    await fn.waitFor()
    await fn.click()
    await modal.locator('[data-test=definition-text]').filter({ hasText: 'RETURNS trigger' }).waitFor()
    await modal.locator('.n-card-header__close').click()
    await expand(page, `${schema}:g:sequence`)
    await definition(`${schema}:g:sequence:kid_seq`, '当前值：100')
    await shot('43-pg-sequence-definition')
  })

  await flow.step('a column, an index and a foreign key added on PostgreSQL after reviewing the DDL', async () => {
    await contextMenu(page, kids, '编辑表结构')
    const tab = page.locator('.n-tab-pane:visible [data-test=structure-tab]')
    await tab.locator('[data-test=column-row]').nth(1).waitFor()
    await tab.locator('[data-test=add-column]').click()
    const row = tab.locator('[data-test=column-row]').nth(2)
    await row.locator('input[name=col-name]').fill('parent_id')
    await row.locator('input[name=col-type]').fill('integer')
    await page.keyboard.press('Escape')
    await tab.locator('.n-tabs-tab').filter({ hasText: '索引' }).click()
    await tab.locator('[data-test=add-index]').click()
    await tab.locator('[data-test=index-row] [data-test=idx-columns]').click()
    await page.locator('.n-base-select-option').filter({ hasText: /^parent_id$/ }).click()
    await page.keyboard.press('Escape')
    await tab.locator('.n-tabs-tab').filter({ hasText: '外键' }).click()
    await tab.locator('[data-test=add-fk]').click()
    const fk = tab.locator('[data-test=fk-row]')
    await fk.locator('[data-test=fk-columns]').click()
    await page.locator('.n-base-select-option').filter({ hasText: /^parent_id$/ }).click()
    await page.keyboard.press('Escape')
    await fk.locator('input[name=fk-ref-table]').fill('parents')
    await fk.locator('input[name=fk-ref-columns]').fill('id')
    await reviewAndApply(page, tab, [
      'ADD COLUMN "parent_id" integer',
      'CREATE INDEX',
      'FOREIGN KEY ("parent_id") REFERENCES',
    ])
    await shot('44-pg-structure-applied')
  })

  await flow.step('the PostgreSQL column, index and foreign key show in the tree', async () => {
    await unfold(page, kids)
    await reveal(page, `${kids}:col:parent_id`)
    await expand(page, `${kids}:g:index`)
    await page.locator(`[data-node-key^="${kids}:g:index:idx_kids"]`).waitFor()
    await expand(page, `${kids}:g:foreign_key`)
    await page.locator(`[data-node-key^="${kids}:g:foreign_key:fk_kids"]`).waitFor()
  })

  await flow.step('the foreign key, index and column dropped again through the editor', async () => {
    await contextMenu(page, kids, '编辑表结构')
    // The table's structure tab is open already, reloaded after the save and
    // showing the part used last.
    const tab = page.locator('.n-tab-pane:visible [data-test=structure-tab]')
    await tab.locator('.n-tabs-tab').filter({ hasText: /^列$/ }).click()
    await tab.locator('[data-test=column-row]').nth(2).waitFor()
    await tab.locator('.n-tabs-tab').filter({ hasText: '外键' }).click()
    await tab.locator('[data-test=fk-row]').getByRole('button', { name: '删除' }).click()
    await tab.locator('.n-tabs-tab').filter({ hasText: '索引' }).click()
    await tab.locator('[data-test=index-row]').last().getByRole('button', { name: '删除' }).click()
    await tab.locator('.n-tabs-tab').filter({ hasText: /^列$/ }).click()
    await tab.locator('[data-test=column-row]').nth(2).getByRole('button', { name: '删除' }).click()
    await reviewAndApply(page, tab, ['DROP CONSTRAINT', 'DROP INDEX', 'DROP COLUMN "parent_id"'])
    const back = await api(env, 'GET', `/connections/${pgId}/structure?database=${PG_DATABASE}&schema=${PG_SCHEMA}&table=kids`)
    check(!back.design.columns.some((c) => c.name === 'parent_id'), 'parent_id is gone')
    check(back.design.foreign_keys.length === 0, 'no foreign key left')
  })
}

export async function cleanup(env) {
  if (!connId && !pgId) return
  env = await login(env)
  if (connId) {
    await query(env, `DROP DATABASE IF EXISTS ${DB}`, '')
    await api(env, 'DELETE', `/connections/${connId}`)
  }
  if (pgId) {
    await pgQuery(env, `DROP SCHEMA IF EXISTS ${PG_SCHEMA} CASCADE`)
    await api(env, 'DELETE', `/connections/${pgId}`)
  }
}
