import { onBeforeUnmount, ref, watch, type Ref } from 'vue'

/**
 * Calls `tick` every `intervalMs` (0 = off) while `active` is true and the page
 * is visible. The next call is planned only after the previous one answered,
 * so a slow server never has requests piling up. Coming back to view polls at once.
 */
export function usePolling(tick: () => Promise<void>, intervalMs: Ref<number>, active: Ref<boolean>) {
  let timer: ReturnType<typeof setTimeout> | null = null
  let running = false
  let stopped = false
  const pageHidden = ref(document.visibilityState === 'hidden')
  const paused = ref(false)

  function clear() {
    if (timer) clearTimeout(timer)
    timer = null
  }
  function canRun() {
    return !stopped && intervalMs.value > 0 && active.value && !pageHidden.value
  }
  function schedule() {
    clear()
    paused.value = intervalMs.value > 0 && !canRun()
    if (canRun()) timer = setTimeout(run, intervalMs.value)
  }
  async function run() {
    timer = null
    if (running || !canRun()) return
    running = true
    try {
      await tick()
    } finally {
      running = false
      schedule()
    }
  }
  function onVisibility() {
    pageHidden.value = document.visibilityState === 'hidden'
    if (canRun()) void run()
    else schedule()
  }
  document.addEventListener('visibilitychange', onVisibility)
  watch(intervalMs, schedule)
  watch(active, (a) => (a && canRun() ? void run() : schedule()))
  schedule()
  onBeforeUnmount(() => {
    stopped = true
    clear()
    document.removeEventListener('visibilitychange', onVisibility)
  })
  return { paused }
}
