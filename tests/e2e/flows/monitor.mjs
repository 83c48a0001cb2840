// The monitor of each engine against the real test servers: the dashboard's
// groups, live figures after two polls, and a session this flow opened itself
// (a sleeping psql / mariadb client, a named Redis client) ended from the table.
import { spawn } from 'node:child_process'
import { connect } from 'node:net'
import { api, check, reveal } from '../harness.mjs'

const suffix = `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`
// Shown in the session's statement (SQL) or client name (Redis), so the filter finds only ours.
const MARK = `lumio_e2e_mon_${suffix}`
const ids = { postgres: 0, mysql: 0, redis: 0 }
const children = []

const ENGINES = [
  {
    engine: 'postgres',
    label: 'PostgreSQL',
    env: 'PG',
    database: 'lumio_test',
    groups: ['服务器', '连接', '当前库', '缓存与事务'],
    live: 'tps',
  },
  { engine: 'mysql', label: 'MySQL', env: 'MYSQL', database: '', groups: ['服务器', '连接', '当前库', '缓存与吞吐'], live: 'qps' },
  { engine: 'redis', label: 'Redis', env: 'REDIS', database: '', groups: ['服务器', '客户端', '内存', '命令与命中', '当前 db'], live: 'ops' },
]

const serverEnv = (e) => {
  const v = process.env
  return { host: v[`LUMIO_TEST_${e}_HOST`], port: v[`LUMIO_TEST_${e}_PORT`], user: v[`LUMIO_TEST_${e}_USER`], password: v[`LUMIO_TEST_${e}_PASSWORD`] }
}

/** A client process of the server's own tools, left sleeping in a statement that carries MARK. */
function sleepingClient(engine) {
  let proc
  if (engine === 'postgres') {
    const s = serverEnv('PG')
    proc = spawn('psql', ['-h', s.host, '-p', s.port, '-U', s.user, '-d', 'lumio_test', '-c', `SELECT '${MARK}', pg_sleep(600)`], {
      env: { ...process.env, PGPASSWORD: s.password },
      stdio: 'ignore',
    })
  } else {
    const s = serverEnv('MYSQL')
    proc = spawn('mariadb', ['-h', s.host, '-P', s.port, '-u', s.user, `-p${s.password}`, '-e', `SELECT '${MARK}', SLEEP(600)`], {
      stdio: 'ignore',
    })
  }
  const exited = new Promise((resolve) => proc.on('exit', resolve))
  children.push({ end: () => proc.exitCode === null && proc.kill('SIGTERM') })
  return { exited }
}

/** A raw Redis connection that names itself MARK and stays open until the server closes it. */
function namedRedisClient() {
  const s = serverEnv('REDIS')
  const sock = connect(Number(s.port), s.host)
  const arr = (...a) => `*${a.length}\r\n` + a.map((x) => `$${Buffer.byteLength(x)}\r\n${x}\r\n`).join('')
  sock.write((s.password ? arr('AUTH', ...(s.user ? [s.user] : []), s.password) : '') + arr('CLIENT', 'SETNAME', MARK))
  const closed = new Promise((resolve) => sock.on('close', resolve))
  sock.on('error', () => {})
  // Replies are not needed, but an unread socket never sees the server close it.
  sock.resume()
  children.push({ end: () => sock.destroy() })
  return { exited: closed }
}

/** A client of the server's own tools reading statements from its stdin, so a transaction stays open. */
function interactiveClient(engine, database) {
  let proc
  if (engine === 'postgres') {
    const s = serverEnv('PG')
    proc = spawn('psql', ['-h', s.host, '-p', s.port, '-U', s.user, '-d', database, '-q'], {
      env: { ...process.env, PGPASSWORD: s.password },
      stdio: ['pipe', 'pipe', 'ignore'],
    })
  } else {
    const s = serverEnv('MYSQL')
    // -n: each answer is flushed at once, not when the client ends.
    proc = spawn('mariadb', ['-n', '-h', s.host, '-P', s.port, '-u', s.user, `-p${s.password}`, database], { stdio: ['pipe', 'pipe', 'ignore'] })
  }
  proc.stdin.on('error', () => {})
  let out = ''
  proc.stdout.on('data', (d) => (out += d))
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)))
  children.push({ end: () => proc.exitCode === null && proc.kill('SIGTERM') })
  const send = (sql) => proc.stdin.write(sql + '\n')
  /** Resolves once the client printed `mark`: every statement sent before it has run. */
  const reached = async (mark) => {
    send(`SELECT '${mark}';`)
    for (let waited = 0; !out.includes(mark); waited += 100) {
      if (waited > 15_000) throw new Error(`the client never reached ${mark}`)
      await new Promise((r) => setTimeout(r, 100))
    }
  }
  const end = () => proc.exitCode === null && proc.kill('SIGTERM')
  return { send, reached, exited, end }
}

/** Waits for `promise`, but not longer than `ms`. */
function within(ms, promise, message) {
  let timer
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(message)), ms)))
  return Promise.race([promise, late]).finally(() => clearTimeout(timer))
}

export default async function monitorFlow({ flow, page, env, shot }) {
  const local = { base: env.base, token: '' }

  await flow.step('monitor: test servers are configured and connections saved', async () => {
    const missing = ['PG', 'MYSQL', 'REDIS'].flatMap((e) => ['HOST', 'PORT'].map((k) => `LUMIO_TEST_${e}_${k}`)).filter((k) => !process.env[k])
    check(!missing.length, `missing ${missing.join(', ')}: source .test-servers/env (bash scripts/testdb.sh start)`)
    check(env.password, 'no password from the auth flow')
    // A session of its own: earlier flows may have logged out.
    local.token = (await api(local, 'POST', '/auth/login', { password: env.password })).token
    for (const x of ENGINES) {
      const s = serverEnv(x.env)
      const c = await api(local, 'POST', '/connections', {
        name: `监控 ${x.label} ${suffix}`,
        engine: x.engine,
        host: s.host,
        port: Number(s.port),
        username: s.user ?? '',
        password: s.password ?? '',
        database: x.database,
        params: {},
        description: '',
      })
      ids[x.engine] = c.id
    }
    // The page may be on another flow's lumio: the token goes into this origin's storage.
    await page.goto(env.base + '/login')
    await page.evaluate((t) => localStorage.setItem('lumio.token', t), local.token)
    await page.goto(env.base + '/')
    await page.locator('[data-test=shell]').waitFor()
  })

  for (const x of ENGINES) {
    const tab = page.locator('.n-tab-pane:visible [data-test=monitor-tab]')
    // The menu of this tab's select, never one of the earlier monitor tabs: their
    // menus stay in the page's follower layer after their tabs were left. The
    // click waits until no other select menu is still showing (a closing menu
    // fades out over the same place).
    const pick = async (select, option) => {
      await tab.locator(`[data-test=${select}]`).click()
      const mine = `[data-menu-of="${select}"][data-connection="${ids[x.engine]}"]`
      const menu = page.locator(`.n-base-select-menu${mine}`)
      await menu.waitFor()
      await page.locator(`.n-base-select-menu:visible:not(${mine})`).first().waitFor({ state: 'hidden' })
      await menu.locator('.n-base-select-option').getByText(option, { exact: true }).click()
      await menu.waitFor({ state: 'hidden' })
    }

    await flow.step(`monitor: the ${x.label} dashboard shows its groups in order`, async () => {
      // A freshly started Redis has no lookups yet, so no hit rate to draw: make one.
      if (x.engine === 'redis') {
        await api(local, 'POST', `/connections/${ids.redis}/redis/command`, { db: 0, args: ['EXISTS', 'lumio-e2e-monitor-probe'] })
        await api(local, 'POST', `/connections/${ids.redis}/redis/command`, { db: 0, args: ['GET', 'lumio-e2e-monitor-probe'] })
      }
      await (await reveal(page, `c:${ids[x.engine]}`)).click({ button: 'right' })
      await page.locator('.n-dropdown-option').getByText('监控', { exact: true }).click()
      await tab.locator('[data-test=metric-group]').first().waitFor()
      const groups = await tab.locator('[data-test=metric-group]').evaluateAll((els) => els.map((e) => e.dataset.group))
      check(JSON.stringify(groups) === JSON.stringify(x.groups), `groups: ${JSON.stringify(groups)}`)
      check(!(await tab.locator('[data-test=monitor-error]').count()), 'the dashboard shows an error')
      // Items with a fill level are drawn as bars.
      check((await tab.locator('.n-progress').count()) > 0, 'no item with a bar')
    })

    await flow.step(`monitor: ${x.label} live figures appear after two polls`, async () => {
      await pick('monitor-interval', '每 2 秒')
      const value = tab.locator(`[data-test=live-chart][data-series=${x.live}] [data-test=live-value]`)
      await value.filter({ hasNotText: '—' }).waitFor()
      await tab.locator(`[data-test=live-chart][data-series=${x.live}] canvas`).first().waitFor()
      // The monitor's own polls are load enough: the rate moves off zero, drawn from the counters.
      await value.filter({ hasText: /^(?!0\.0 )\d/ }).waitFor()
      const chart = tab.locator(`[data-test=live-chart][data-series=${x.live}] .rate-chart`)
      const before = Number(await chart.getAttribute('data-points'))
      for (let waited = 0; Number(await chart.getAttribute('data-points')) <= before && waited < 15_000; waited += 250) await page.waitForTimeout(250)
      check(Number(await chart.getAttribute('data-points')) > before, 'the chart got no new point')
      await shot(`40-monitor-${x.engine}`)
    })

    if (x.engine !== 'redis') {
      await flow.step(`monitor: ${x.label} shows a blocking chain and ending the root blocker frees the waiter`, async () => {
        const db = `lumio_e2e_lock_${suffix}`
        const q = (sql, database) => api(local, 'POST', `/connections/${ids[x.engine]}/query`, { sql, ...(database ? { database } : {}) })
        await q(`CREATE DATABASE ${db}`)
        let a, b
        try {
          await q('CREATE TABLE chain (id INT PRIMARY KEY, v INT)', db)
          await q('INSERT INTO chain VALUES (1, 0)', db)
          a = interactiveClient(x.engine, db)
          a.send(x.engine === 'postgres' ? 'BEGIN;' : 'START TRANSACTION;')
          a.send('UPDATE chain SET v = 1 WHERE id = 1;')
          await a.reached('a_holds_the_row')
          // A holds the row: B's update waits behind it.
          b = interactiveClient(x.engine, db)
          b.send('UPDATE chain SET v = 2 WHERE id = 1;')
          let root = ''
          for (let waited = 0; !root && waited < 15_000; waited += 250) {
            const locks = await api(local, 'GET', `/connections/${ids[x.engine]}/monitor/locks`)
            root = locks.locks.find((l) => l.blocking_id)?.blocking_id ?? ''
            if (!root) await page.waitForTimeout(250)
          }
          check(root, 'no lock wait on the server')

          await tab.locator('.n-tabs-tab').filter({ hasText: '锁等待' }).click()
          const chains = tab.locator('[data-test=lock-chains]')
          await chains.locator('[data-test=locks-refresh]').click()
          await chains.locator(`[data-lock-session="${root}"][data-root=true]`).waitFor()
          await shot(`41-monitor-locks-${x.engine}`)
          const rootMark = `[data-lock-session="${root}"][data-root=true]`
          await chains.locator('[data-test=locks] .n-data-table-tbody tr').filter({ has: page.locator(rootMark) }).locator('[data-test=end-blocker]').click()
          const statement = page.locator('.n-dialog [data-test=kill-statement]')
          await statement.waitFor()
          const want = x.engine === 'postgres' ? `SELECT pg_terminate_backend(${root})` : `KILL ${root}`
          check((await statement.textContent()) === want, `the confirmation shows ${await statement.textContent()}`)
          await page.locator('.n-dialog__action .n-button--warning-type').click()
          await chains.locator('[data-test=locks-empty]').waitFor()
          // B's update went through once A was gone; it ends when its stdin does.
          b.send(x.engine === 'postgres' ? '\\q' : 'quit')
          await within(15_000, b.exited, 'the waiting client did not finish')
          const after = await q('SELECT v FROM chain WHERE id = 1', db)
          check(String(after.rows?.[0]?.[0]) === '2', `the waiter's update did not land: ${JSON.stringify(after.rows)}`)
          await tab.locator('.n-tabs-tab').filter({ hasText: '会话' }).click()
        } finally {
          // The clients go first: a transaction still open would hold the database.
          for (const c of [a, b]) c?.end()
          await q(x.engine === 'postgres' ? `DROP DATABASE ${db} WITH (FORCE)` : `DROP DATABASE ${db}`)
        }
      })
    }

    await flow.step(`monitor: ${x.label} ends a session this flow opened, and it leaves the table`, async () => {
      const client = x.engine === 'redis' ? namedRedisClient() : sleepingClient(x.engine)
      await tab.locator('[data-test=session-filter] input').fill(MARK)
      const row = tab.locator('[data-test=sessions] .n-data-table-tbody tr').filter({ hasText: MARK })
      // The list follows the auto-refresh; the client may need a poll or two to show up.
      await row.first().waitFor()
      check((await row.count()) === 1, `${await row.count()} rows carry the mark`)
      const sessionId = await row.locator('[data-session]').getAttribute('data-session')
      await row.locator('[data-test=end-session]').click()
      const confirm = page.locator('.n-dialog').filter({ hasText: sessionId })
      await confirm.waitFor()
      await confirm.locator('.n-dialog__action .n-button--error-type, .n-dialog__action .n-button--warning-type').click()
      await row.first().waitFor({ state: 'detached' })
      await tab.locator('[data-test=session-count]').filter({ hasText: /^0 \// }).waitFor()
      await within(15_000, client.exited, 'the client was not disconnected by the server')
      const left = await api(local, 'GET', `/connections/${ids[x.engine]}/monitor/sessions`)
      check(!left.some((s) => s.id === sessionId), `session ${sessionId} still on the server`)
      await tab.locator('[data-test=session-filter] input').fill('')
    })

    await flow.step(`monitor: ${x.label} slow statements answer with the chosen limit`, async () => {
      await tab.locator('.n-tabs-tab').filter({ hasText: /慢查询|慢日志/ }).click()
      await pick('slow-limit', '前 10 条')
      const rows = tab.locator('[data-test=slow-queries] .n-data-table-tbody tr')
      await rows.first().or(tab.locator('[data-test=slow-warning]')).or(tab.getByText('没有记录')).first().waitFor()
      // The rows of the previous limit stay until the new answer arrives.
      let count = await rows.count()
      for (let waited = 0; count > 10 && waited < 15_000; waited += 250) {
        await page.waitForTimeout(250)
        count = await rows.count()
      }
      check(count <= 10, `${count} rows for a limit of 10`)
      await pick('monitor-interval', '自动刷新：关')
    })
  }
}

export async function cleanup(env) {
  for (const c of children) c.end()
  if (!env?.password || !Object.values(ids).some(Boolean)) return
  const local = { base: env.base, token: '' }
  local.token = (await api(local, 'POST', '/auth/login', { password: env.password })).token
  for (const id of Object.values(ids)) if (id) await api(local, 'DELETE', `/connections/${id}`).catch(() => {})
}
