// Editing in the table grid as a user does it, on a PostgreSQL table of 5,000
// rows: cells edited in place (double-click, Tab to the next cell, Escape to
// cancel), reviewed and applied together; rows picked by their numbers
// (Shift, Ctrl) and deleted together; a batch whose row someone else deleted
// meanwhile is refused whole; a table without a primary key refuses inline
// edits. Every result is checked on the server. Fixtures are made through the
// API under names unique to this run and dropped by cleanup(), whatever failed.
import { api, check, freshShell, login, reveal } from '../harness.mjs'

const PG_DATABASE = 'lumio_test'
const ROWS = 5000
const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
const names = { conn: `PG 表格 ${suffix}`, schema: `e2grid_${suffix}` }
let id = 0
let session = null

const call = (method, path, body) => api(session, method, path, body)
const query = (sql) => call('POST', `/connections/${id}/query`, { sql, database: PG_DATABASE, max_rows: 0 })

export default async function gridFlow({ flow, page, env, shot, browser }) {
  const e = process.env
  const tab = page.locator('.n-tab-pane:visible [data-test=table-tab]')
  const cell = (row, col) => tab.locator(`.vg-row[data-row="${row}"] .vg-cell[data-col-key="c${col}"]`)
  const input = tab.locator('[data-test=cell-input]')
  const review = page.locator('[data-test=review-dialog]')
  const rowsOf = async (sql) => (await query(sql)).rows

  await flow.step('grid fixtures: a table of 5,000 rows and one without a key', async () => {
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
    await query(`CREATE TABLE ${names.schema}.big (id integer PRIMARY KEY, name text, qty integer, note text)`)
    await query(`INSERT INTO ${names.schema}.big SELECT n, 'name ' || n, n % 10, repeat('长文本', 60) FROM generate_series(1, ${ROWS}) AS n`)
    await query(`CREATE TABLE ${names.schema}.loose (v integer)`)
    await query(`INSERT INTO ${names.schema}.loose VALUES (1), (2)`)
    await freshShell(page, env.base, session.token)
    await (await reveal(page, `c:${id}`)).click()
    await (await reveal(page, `d:${id}:${PG_DATABASE}`)).click()
    await (await reveal(page, `s:${id}:${PG_DATABASE}:${names.schema}`)).click()
    await (await reveal(page, `t:${id}:${PG_DATABASE}:${names.schema}:big`)).click()
    await tab.locator('[data-test=grid-summary]').filter({ hasText: `共 ${ROWS} 行 · 本页 100 行` }).waitFor()
  })

  await flow.step('cells edited in place are applied together after the review', async () => {
    await cell(0, 1).dblclick()
    await input.fill('e2e-内联')
    await input.press('Tab')
    // Tab moved the edit on to qty of the same row.
    check((await input.inputValue()) === '1', `qty starts from ${await input.inputValue()}`)
    await input.fill('777')
    await input.press('Enter')
    await cell(1, 1).dblclick()
    await input.fill('never sent')
    await input.press('Escape')
    await tab.locator('[data-test=pending-count]').filter({ hasText: '待提交 1 项修改' }).waitFor()
    check((await cell(0, 1).innerText()).trim() === 'e2e-内联', 'the pending value is not shown')
    check((await cell(1, 1).innerText()).trim() === 'name 2', `Escape kept ${await cell(1, 1).innerText()}`)
    // The long text opens whole in the viewer.
    await cell(0, 3).click()
    await tab.locator('[data-test=cell-expand]').click()
    const full = page.locator('[data-test=cell-full]')
    check((await full.innerText()) === '长文本'.repeat(60), 'the viewer shows the whole value')
    await page.keyboard.press('Escape')
    await full.waitFor({ state: 'hidden' })
    await shot('grid-pending')
    await tab.locator('[data-test=review-changes]').click()
    await review.waitFor()
    const statements = await review.locator('[data-test=review-statement]').allInnerTexts()
    check(statements.length === 1 && statements[0].includes(`UPDATE "${names.schema}"."big" SET "name" = $1, "qty" = $2 WHERE "id" = $3`), `review: ${statements}`)
    check(/1: 'e2e-内联'\s+2: '777'\s+3: '1'/.test(statements[0]), `bound values: ${statements[0]}`)
    await shot('grid-review')
    await review.locator('[data-test=apply-changes]').click()
    await review.waitFor({ state: 'hidden' })
    await tab.locator('[data-test=pending-count]').waitFor({ state: 'hidden' })
    const stored = await rowsOf(`SELECT name, qty FROM ${names.schema}.big WHERE id IN (1, 2) ORDER BY id`)
    check(JSON.stringify(stored) === JSON.stringify([['e2e-内联', 777], ['name 2', 2]]), `stored: ${JSON.stringify(stored)}`)
  })

  await flow.step('rows picked by number (Shift, Ctrl) are deleted together', async () => {
    const number = (row) => tab.locator(`.vg-row[data-row="${row}"] [data-test=row-number]`)
    await number(2).click()
    await number(4).click({ modifiers: ['Shift'] })
    await number(6).click({ modifiers: ['Control'] })
    await tab.locator('[data-test=selected-count]').filter({ hasText: '已选 4 行' }).waitFor()
    await page.keyboard.press('Delete')
    await tab.locator('[data-test=pending-count]').filter({ hasText: '待提交 4 项修改' }).waitFor()
    await tab.locator('[data-test=review-changes]').click()
    await review.waitFor()
    const statements = await review.locator('[data-test=review-statement]').allInnerTexts()
    check(statements.length === 4 && statements.every((s) => s.includes('DELETE FROM')), `review: ${statements}`)
    await review.locator('[data-test=apply-changes]').click()
    await review.waitFor({ state: 'hidden' })
    await tab.locator('[data-test=grid-summary]').filter({ hasText: `共 ${ROWS - 4} 行` }).waitFor()
    const gone = await rowsOf(`SELECT id FROM ${names.schema}.big WHERE id IN (3, 4, 5, 6, 7, 8) ORDER BY id`)
    check(JSON.stringify(gone) === JSON.stringify([[6], [8]]), `left: ${JSON.stringify(gone)}`)
  })

  await flow.step('a row deleted by someone else meanwhile refuses the whole batch', async () => {
    browser.expectFailure(`/connections/${id}/rows/batch`)
    // Page rows now: 1, 2, 6, 8, …
    await cell(0, 2).dblclick()
    await input.fill('1')
    await input.press('Enter')
    await cell(1, 1).dblclick()
    await input.fill('late edit')
    await input.press('Enter')
    await query(`DELETE FROM ${names.schema}.big WHERE id = 2`)
    await tab.locator('[data-test=review-changes]').click()
    await review.waitFor()
    await review.locator('[data-test=apply-changes]').click()
    const error = review.locator('[data-test=review-error]')
    await error.waitFor()
    const text = await error.innerText()
    check(text.includes('第 2 项修改：没有找到要更新的行（id = 2）：这一行已被他人修改或删除。全部修改已回滚'), `error: ${text}`)
    await review.locator('.review-item.failed').filter({ hasText: '2. 更新' }).waitFor()
    await shot('grid-stale')
    const first = await rowsOf(`SELECT qty FROM ${names.schema}.big WHERE id = 1`)
    check(JSON.stringify(first) === '[[777]]', `the first edit was kept: ${JSON.stringify(first)}`)
    await review.getByRole('button', { name: '返回' }).click()
    await tab.locator('[data-test=discard-changes]').click()
    await tab.locator('[data-test=pending-count]').waitFor({ state: 'hidden' })
  })

  await flow.step('a table without a primary key refuses inline edits with the reason', async () => {
    await (await reveal(page, `t:${id}:${PG_DATABASE}:${names.schema}:loose`)).click()
    await tab.locator('[data-test=grid-summary]').filter({ hasText: '共 2 行' }).waitFor()
    await cell(0, 0).dblclick()
    await tab.locator('[data-test=edit-problem]').filter({ hasText: '该表没有主键，无法在界面上定位单行进行修改或删除' }).waitFor()
    check((await input.count()) === 0, 'an input opened on a table without a key')
  })
}

export async function cleanup() {
  if (!session) return
  if (id) await query(`DROP SCHEMA IF EXISTS ${names.schema} CASCADE`)
}
