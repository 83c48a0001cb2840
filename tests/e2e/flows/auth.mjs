// First visit → password set-up → shell → logout → login → change password → login again.
import { check } from '../harness.mjs'

const FIRST = 'abc123'
const SECOND = '新密码-654321'

async function api(env, method, path, { token, body } = {}) {
  const headers = {}
  if (token) headers.Authorization = `Bearer ${token}`
  if (body) headers['Content-Type'] = 'application/json'
  const res = await fetch(`${env.base}/api/v1${path}`, { method, headers, body: body && JSON.stringify(body) })
  return { status: res.status, ...(await res.json()) }
}

async function openUserMenu(page, item) {
  await page.locator('[data-test=user-menu]').click()
  await page.getByText(item, { exact: true }).click()
}

async function login(page, password) {
  await page.locator('input[name=password]').fill(password)
  await page.getByRole('button', { name: '登录' }).click()
}

export default async function authFlow({ flow, page, env, shot, browser }) {
  let firstToken

  await flow.step('first visit lands on password set-up', async () => {
    await page.goto(env.base + '/')
    await page.waitForURL('**/setup')
    await page.getByText('设置登录密码').first().waitFor()
    await shot('01-setup')
  })

  await flow.step('set-up refuses a 5-character password and stores nothing', async () => {
    await page.locator('input[name=password]').fill('12345')
    await page.locator('input[name=confirm]').fill('12345')
    await page.getByRole('button', { name: '设置密码并进入' }).click()
    const err = page.locator('[data-test=form-error]')
    await err.waitFor()
    check((await err.innerText()).includes('密码至少 6 位'), `unexpected message: ${await err.innerText()}`)
    check(page.url().endsWith('/setup'), `left set-up: ${page.url()}`)
    const status = await api(env, 'GET', '/auth/status')
    check(status.data.password_set === false, 'a password was stored')
  })

  await flow.step('set-up with 6 characters opens the shell', async () => {
    await page.locator('input[name=password]').fill(FIRST)
    await page.locator('input[name=confirm]').fill(FIRST)
    await page.getByRole('button', { name: '设置密码并进入' }).click()
    await page.locator('[data-test=shell]').waitFor()
    await page.locator('[data-test=empty-state]').waitFor()
    firstToken = await page.evaluate(() => localStorage.getItem('lumio.token'))
    check(firstToken, 'no token kept after set-up')
    const session = await api(env, 'GET', '/auth/session', { token: firstToken })
    check(session.code === 0, `token refused: ${JSON.stringify(session)}`)
    const list = await api(env, 'GET', '/connections', { token: firstToken })
    check(list.code === 0, `connection list refused: ${JSON.stringify(list)}`)
    await shot('02-shell-light')
  })

  await flow.step('dark theme follows the system', async () => {
    await page.emulateMedia({ colorScheme: 'dark' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    await shot('03-shell-dark')
    await page.emulateMedia({ colorScheme: 'light' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light')
  })

  await flow.step('a reload keeps the session and a deep link falls back to the app', async () => {
    await page.goto(env.base + '/some/client/route')
    await page.locator('[data-test=shell]').waitFor()
  })

  await flow.step('logout returns to login and drops the token', async () => {
    await openUserMenu(page, '退出登录')
    await page.waitForURL('**/login')
    check((await page.evaluate(() => localStorage.getItem('lumio.token'))) === null, 'token still stored')
    await shot('04-login')
  })

  await flow.step('a wrong password is refused with the server message', async () => {
    browser.expectFailure('/api/v1/auth/login')
    await login(page, 'wrong-password')
    const err = page.locator('[data-test=form-error]')
    await err.waitFor()
    check((await err.innerText()).includes('密码错误'), `unexpected message: ${await err.innerText()}`)
  })

  await flow.step('login with the password opens the shell', async () => {
    await login(page, FIRST)
    await page.locator('[data-test=shell]').waitFor()
  })

  await flow.step('change password returns to login and voids the old token', async () => {
    const before = await page.evaluate(() => localStorage.getItem('lumio.token'))
    await openUserMenu(page, '修改密码')
    const modal = page.locator('[data-test=change-password]')
    await modal.waitFor()
    await modal.locator('input[name=current]').fill(FIRST)
    await modal.locator('input[name=new]').fill(SECOND)
    await modal.locator('input[name=confirm]').fill(SECOND)
    await shot('05-change-password')
    await modal.getByRole('button', { name: '确认修改' }).click()
    await page.waitForURL('**/login')
    await page.locator('[data-test=notice]').getByText('密码已修改，请重新登录').waitFor()
    const old = await api(env, 'GET', '/auth/session', { token: before })
    check(old.status === 401 && old.code === 40100, `old token still accepted: ${JSON.stringify(old)}`)
  })

  await flow.step('login again with the new password', async () => {
    await login(page, SECOND)
    await page.locator('[data-test=shell]').waitFor()
    env.password = SECOND
    env.token = await page.evaluate(() => localStorage.getItem('lumio.token'))
  })
}
