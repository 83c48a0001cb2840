// CSV import as a user makes it: a PostgreSQL table's context menu in the tree,
// a file whose header names none of the table's columns (so each file column
// is mapped by hand, one skipped), the preview, the run, and the rows read back
// through the API. Fixtures are made through the API under names unique to
// this run and dropped by cleanup(), whatever failed.
import { api, check, contextMenu, freshShell, login, reveal } from '../harness.mjs'

const PG_DATABASE = 'lumio_test'
const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const names = { conn: `PG 导入 ${suffix}`, schema: `e2csv_${suffix}` }
let id = 0
let session = null

const call = (method, path, body) => api(session, method, path, body)
const query = (sql) => call('POST', `/connections/${id}/query`, { sql, database: PG_DATABASE, max_rows: 0 })

// A comma, a doubled quote and a line break inside quotes, Chinese, a NULL.
const CSV = '编号,名称,忽略,数量\r\n1,"苹果, 红","x",3\r\n2,"say ""hi""",y,\r\n3,"两行\n文本",z,7\r\n'

export default async function csvImportFlow({ flow, page, env, shot }) {
  const e = process.env
  const dialog = page.locator('[data-test=csv-import-dialog]')

  await flow.step('csv import fixtures', async () => {
    check(e.LUMIO_TEST_PG_HOST, 'LUMIO_TEST_* not set: source .test-servers/env')
    session = await login(env)
    id = (
      await call('POST', '/connections', {
        name: names.conn,
        engine: 'postgres',
        host: e.LUMIO_TEST_PG_HOST,
        port: Number(e.LUMIO_TEST_PG_PORT),
        username: e.LUMIO_TEST_PG_USER,
        password: e.LUMIO_TEST_PG_PASSWORD,
        database: PG_DATABASE,
        params: {},
        description: '',
      })
    ).id
    await query(`CREATE SCHEMA ${names.schema}`)
    await query(`CREATE TABLE ${names.schema}.fruit (id integer PRIMARY KEY, name text NOT NULL, qty integer)`)
    await freshShell(page, env.base, session.token)
  })

  await flow.step('import with a mapping from the tree', async () => {
    await (await reveal(page, `c:${id}`)).click()
    await (await reveal(page, `d:${id}:${PG_DATABASE}`)).click()
    await (await reveal(page, `s:${id}:${PG_DATABASE}:${names.schema}`)).click()
    await contextMenu(page, `t:${id}:${PG_DATABASE}:${names.schema}:fruit`, '导入 CSV…')
    await dialog.waitFor()
    await dialog.locator('[data-test=csv-file]').setInputFiles({ name: 'fruit.csv', mimeType: 'text/csv', buffer: Buffer.from(CSV) })
    await dialog.locator('[data-test=csv-preview-summary]').filter({ hasText: '4 列 · 3 行数据' }).waitFor()
    const pick = async (i, column) => {
      await dialog.locator(`[data-test=csv-map-${i}]`).click()
      await page.locator('.n-base-select-option:visible').filter({ hasText: new RegExp(`^${column}$`) }).click()
      // The menu fades out; the next one must not be mistaken for it.
      await page.locator('.n-base-select-option:visible').first().waitFor({ state: 'hidden' })
    }
    await pick(0, 'id')
    await pick(1, 'name')
    await pick(2, '（跳过）')
    await pick(3, 'qty')
    await shot('csvimport-mapping')
    await dialog.locator('[data-test=csv-run]').click()
    await dialog.locator('[data-test=csv-summary]').filter({ hasText: '导入 3 行' }).waitFor()
    await shot('csvimport-done')
    const rows = (await query(`SELECT id, name, qty FROM ${names.schema}.fruit ORDER BY id`)).rows
    const want = [
      [1, '苹果, 红', 3],
      [2, 'say "hi"', null],
      [3, '两行\n文本', 7],
    ]
    check(JSON.stringify(rows) === JSON.stringify(want), `rows: ${JSON.stringify(rows)}`)
  })

  await flow.step('a refused row is reported and rolls back', async () => {
    // The same ids again: the primary key refuses the first row, nothing is kept.
    await query(`DELETE FROM ${names.schema}.fruit WHERE id > 1`)
    await dialog.locator('[data-test=csv-run]').click()
    const errors = dialog.locator('[data-test=csv-errors]')
    await errors.waitFor()
    const text = await errors.innerText()
    check(text.includes('duplicate key') || text.includes('重复键'), `report: ${text}`)
    await dialog.locator('[data-test=csv-summary]').filter({ hasText: '已全部回滚' }).waitFor()
    const n = (await query(`SELECT count(*) FROM ${names.schema}.fruit`)).rows[0][0]
    check(Number(n) === 1, `rows left: ${n}`)
  })
}

export async function cleanup() {
  if (!session) return
  if (id) await query(`DROP SCHEMA IF EXISTS ${names.schema} CASCADE`)
}
