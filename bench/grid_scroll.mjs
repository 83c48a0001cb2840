// Frame times of the SQL result grid while it scrolls through 100,000 rows ×
// 20 columns in Debian's Chromium, driven by the browser suite's harness.
//
//   bash scripts/testdb.sh start && source .test-servers/env
//   bash scripts/build-web.sh && cmake --build build --target lumio
//   (cd tests/e2e && npm install --no-save playwright-core)   # once, as run.sh does
//   node bench/grid_scroll.mjs build/lumio [rows] [frames]
//
// Starts lumio (max_rows = rows) in a temporary directory, saves a PostgreSQL
// connection, runs a SELECT of `rows` rows of 20 columns from
// generate_series in a SQL tab and waits for the grid. Then, once to warm up
// and once measured, it moves the grid's scroll position programmatically in
// every animation frame (about 9 rows down per frame, a column to the right
// every 20 frames, back to the left edge at the last column) and records the
// time between requestAnimationFrame callbacks; before that, as many frames
// of the same page without scrolling (what the browser and the machine give
// anyway). Prints the median and p95 frame time, the fps of the median and
// the slowest frame of both, and the number of grid cells in the page at
// the end. Figures only, no assertion; run by hand,
// never by ctest. A loaded machine gives longer frames: note the load with
// the figures.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const harnessPath = join(here, '..', 'tests', 'e2e', 'harness.mjs')
const { startLumio, openBrowser, api, freshShell, contextMenu } = await import(pathToFileURL(harnessPath).href)

const exe = process.argv[2] && resolve(process.argv[2])
const rows = Number(process.argv[3] ?? 100000)
const frames = Number(process.argv[4] ?? 600)
if (!exe || !(rows > 0) || !(frames > 0)) {
  console.error('usage: node bench/grid_scroll.mjs <path to lumio> [rows (100000)] [frames (600)]')
  process.exit(2)
}
const e = process.env
if (!e.LUMIO_TEST_PG_HOST) {
  console.error('LUMIO_TEST_PG_* not set: source .test-servers/env')
  process.exit(2)
}

const columns = Array.from({ length: 20 }, (_, j) => {
  const c = `c${String(j + 1).padStart(2, '0')}`
  // Numbers, texts, a timestamp and a longer text, as a real table mixes them.
  if (j % 5 === 1) return `'name ' || n AS ${c}`
  if (j % 5 === 2) return `timestamp '2006-02-15 04:34:33' + n * interval '1 minute' AS ${c}`
  if (j % 5 === 3) return `md5(n::text) AS ${c}`
  return `n * ${j + 1} AS ${c}`
})
const sql = `SELECT ${columns.join(', ')} FROM generate_series(1, ${rows}) AS n`

const env = await startLumio(exe, { extraServer: `max_rows = ${rows}` })
const profile = mkdtempSync(join(tmpdir(), 'lumio-bench-chromium-'))
let browser
try {
  const password = 'bench-' + Math.random().toString(36).slice(2)
  await api({ base: env.base }, 'POST', '/auth/setup', { password })
  const { token } = await api({ base: env.base }, 'POST', '/auth/login', { password })
  const session = { base: env.base, token }
  const { id } = await api(session, 'POST', '/connections', {
    name: 'bench',
    engine: 'postgres',
    host: e.LUMIO_TEST_PG_HOST,
    port: Number(e.LUMIO_TEST_PG_PORT),
    username: e.LUMIO_TEST_PG_USER,
    password: e.LUMIO_TEST_PG_PASSWORD,
    database: 'lumio_test',
    params: {},
    description: '',
  })
  browser = await openBrowser(profile)
  const { page } = browser
  page.setDefaultTimeout(120_000)
  await freshShell(page, env.base, token)
  await contextMenu(page, `c:${id}`, '新建查询')
  const tab = page.locator('.n-tab-pane:visible [data-test=sql-tab]')
  await tab.locator('.cm-content').click()
  await page.keyboard.insertText(sql)
  await page.keyboard.press('Control+Enter')
  await tab.locator('[data-test=sql-summary]').filter({ hasText: `返回 ${rows} 行` }).waitFor()
  await tab.locator('[data-test=result-grid] .vg-row').first().waitFor()

  const measure = (n) =>
    page.evaluate(async (n) => {
      const el = document.querySelector('.n-tab-pane:not([style*="display: none"]) [data-test=result-grid] .vgrid')
      el.scrollTop = 0
      el.scrollLeft = 0
      const deltas = []
      let last = 0
      let col = 0
      // The same number of frames without scrolling first: what the browser and the machine give anyway.
      const idle = []
      await new Promise((done) => {
        let prev = 0
        const tick = (t) => {
          if (prev) idle.push(t - prev)
          prev = t
          if (idle.length >= n) return done()
          requestAnimationFrame(tick)
        }
        requestAnimationFrame(tick)
      })
      await new Promise((done) => {
        let i = 0
        const tick = (t) => {
          if (last) deltas.push(t - last)
          last = t
          if (i++ >= n) return done()
          el.scrollTop += 250
          if (i % 20 === 0) {
            const cells = [...el.querySelectorAll('.vg-th')]
            col++
            if (el.scrollLeft + el.clientWidth >= el.scrollWidth - 1) col = 0
            el.scrollLeft = col === 0 ? 0 : el.scrollLeft + (cells[1]?.clientWidth ?? 120)
          }
          requestAnimationFrame(tick)
        }
        requestAnimationFrame(tick)
      })
      return { deltas, idle, cells: el.querySelectorAll('.vg-cell').length, scrolled: el.scrollTop }
    }, n)
  await measure(Math.min(120, frames))
  const { deltas, idle, cells, scrolled } = await measure(frames)
  const figures = (list) => {
    const sorted = [...list].sort((a, b) => a - b)
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]
    const median = at(0.5)
    return `median ${median.toFixed(1)} ms (${(1000 / median).toFixed(1)} fps), p95 ${at(0.95).toFixed(1)} ms, slowest ${sorted.at(-1).toFixed(1)} ms`
  }
  console.log(`grid scroll: ${rows} rows × 20 columns, ${deltas.length} frames, scrolled to ${scrolled} px`)
  console.log(`  scrolling: ${figures(deltas)}`)
  console.log(`  idle page: ${figures(idle)}`)
  console.log(`  grid cells in the page: ${cells}`)
} finally {
  await browser?.context.close().catch(() => {})
  rmSync(profile, { recursive: true, force: true })
  await env.stop()
}
