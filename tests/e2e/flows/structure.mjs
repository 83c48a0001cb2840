// Schema objects and the structure editor on MySQL: a trigger and a procedure
// found in the tree with their definitions, a column and an index added
// through the editor after reviewing the generated DDL, then seen in the tree,
// and the index dropped again from the tree after reading its statement.
import { api, check, contextMenu, login, node, reveal } from '../harness.mjs'

const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const DB = `e2e_s_${suffix}`
let connId = 0

const query = (env, sql, database = DB) => api(env, 'POST', `/connections/${connId}/query`, { sql, database, max_rows: 0 })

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
    await page.goto(env.base + '/login')
    await page.evaluate((t) => localStorage.setItem('lumio.token', t), env.token)
    await page.goto(env.base + '/')
    await page.locator('[data-test=shell]').waitFor()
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
}

export async function cleanup(env) {
  if (!connId) return
  env = await login(env)
  await query(env, `DROP DATABASE IF EXISTS ${DB}`, '')
  await api(env, 'DELETE', `/connections/${connId}`)
}
