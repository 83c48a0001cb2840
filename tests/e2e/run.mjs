// Usage: node run.mjs <path-to-lumio>. Prints "N passed, M failed" last and
// exits non-zero when any step failed.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { Flow, openBrowser, startLumio } from './harness.mjs'
import authFlow from './flows/auth.mjs'
import dataFlow, { cleanup as dataCleanup } from './flows/data.mjs'
import writeGuardFlow from './flows/writeguard.mjs'
import scriptFlow, { cleanup as scriptCleanup } from './flows/script.mjs'
import monitorFlow, { cleanup as monitorCleanup } from './flows/monitor.mjs'
import editorFlow, { cleanup as editorCleanup } from './flows/editor.mjs'
import exportFlow, { cleanup as exportCleanup } from './flows/export.mjs'
import redisFlow, { cleanup as redisCleanup } from './flows/redis.mjs'
import redisAnalysisFlow, { cleanup as redisAnalysisCleanup } from './flows/redis_analysis.mjs'
import redisValuesFlow, { cleanup as redisValuesCleanup } from './flows/redis_values.mjs'
import structureFlow, { cleanup as structureCleanup } from './flows/structure.mjs'
import csvImportFlow, { cleanup as csvImportCleanup } from './flows/csvimport.mjs'
import tlsFlow, { cleanup as tlsCleanup } from './flows/tls.mjs'
import sshFlow, { cleanup as sshCleanup } from './flows/ssh.mjs'
import gridFlow, { cleanup as gridCleanup } from './flows/grid.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const outDir = join(here, 'out')
const exe = process.argv[2] && resolve(process.argv[2])
if (!exe) {
  console.error('usage: node run.mjs <path-to-lumio>')
  process.exit(2)
}

const flow = new Flow()
let env
let browser
let profile
try {
  mkdirSync(outDir, { recursive: true })
  env = await startLumio(exe)
  profile = mkdtempSync(join(tmpdir(), 'lumio-chromium-'))
  browser = await openBrowser(profile)
  const { page } = browser
  page.setDefaultTimeout(15_000)
  const shot = (name) => page.screenshot({ path: join(outDir, `${name}.png`), fullPage: true, animations: 'disabled' })
  const ctx = { flow, page, env, exe, shot, browser }

  // LUMIO_E2E_FLOWS=data,script runs only those flows (after auth, which every
  // other flow needs for its logged-in page).
  const only = (process.env.LUMIO_E2E_FLOWS ?? '').split(',').filter(Boolean)
  const flows = [
    ['auth', authFlow],
    ['data', dataFlow, dataCleanup],
    ['writeguard', writeGuardFlow],
    ['script', scriptFlow, scriptCleanup],
    ['monitor', monitorFlow, monitorCleanup],
    ['editor', editorFlow, editorCleanup],
    ['export', exportFlow, exportCleanup],
    ['redis', redisFlow, redisCleanup],
    ['redis_analysis', redisAnalysisFlow, redisAnalysisCleanup],
    ['redis_values', redisValuesFlow, redisValuesCleanup],
    ['structure', structureFlow, structureCleanup],
    ['csvimport', csvImportFlow, csvImportCleanup],
    ['tls', tlsFlow, tlsCleanup],
    ['ssh', sshFlow, sshCleanup],
    ['grid', gridFlow, gridCleanup],
  ]
  for (const [name, run, cleanup] of flows) {
    if (only.length && name !== 'auth' && !only.includes(name)) continue
    console.log(`${name} flow`)
    try {
      await run(ctx)
    } finally {
      if (cleanup) await cleanup(env).catch((err) => console.log(`  (cleanup: ${err?.message ?? err})`))
    }
  }

  // Skipped steps do nothing, so this is the screen where the first failure happened.
  if (flow.failed) await shot('zz-first-failure').catch(() => {})

  await flow.step('no console errors', async () => {
    const problems = browser.unexpected()
    if (problems.length) throw new Error(problems.join('\n'))
  })
} catch (err) {
  flow.failed++
  flow.failures.push(`harness: ${String(err?.message ?? err).split('\n')[0]}`)
  console.log(`  ✗ harness: ${err?.stack ?? err}`)
} finally {
  await browser?.context.close().catch(() => {})
  if (profile) rmSync(profile, { recursive: true, force: true })
  if (env && flow.failed) {
    // The whole log beside the screenshots; its end on the console.
    writeFileSync(join(outDir, 'lumio.log'), env.log.join(''))
    console.log(`--- lumio output (whole log: ${join(outDir, 'lumio.log')}) ---\n` + env.log.join('').slice(-4000))
  }
  await env?.stop()
}

console.log(`screenshots: ${outDir}`)
for (const f of flow.failures) console.log(`e2e: FAILED ${f}`)
console.log(`e2e: ${flow.passed} passed, ${flow.failed} failed${flow.skipped ? `, ${flow.skipped} skipped` : ''}`)
process.exit(flow.failed ? 1 : 0)
