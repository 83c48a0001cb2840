// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, nextTick, ref } from 'vue'
import { mount } from '@vue/test-utils'
import { usePolling } from './usePolling'

let hidden = false
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') })
const setHidden = (h: boolean) => {
  hidden = h
  document.dispatchEvent(new Event('visibilitychange'))
}

function setup(intervalMs: number, active = true) {
  const calls = { n: 0 }
  const interval = ref(intervalMs)
  const isActive = ref(active)
  let resolveTick: (() => void) | null = null
  let holdTicks = false
  const tick = () => {
    calls.n++
    return holdTicks ? new Promise<void>((r) => (resolveTick = r)) : Promise.resolve()
  }
  let paused!: ReturnType<typeof usePolling>['paused']
  const wrapper = mount(
    defineComponent({
      setup() {
        paused = usePolling(tick, interval, isActive).paused
        return () => null
      },
    }),
  )
  return { calls, interval, isActive, wrapper, paused: () => paused.value, hold: () => (holdTicks = true), release: () => resolveTick?.() }
}

// Lets the awaited tick settle so the next one is planned.
const settle = async () => {
  await nextTick()
  await Promise.resolve()
  await Promise.resolve()
}

describe('usePolling', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    hidden = false
  })
  afterEach(() => vi.useRealTimers())

  it('polls at the interval once it is switched on, and stops when switched off', async () => {
    const p = setup(0)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(p.calls.n).toBe(0)
    p.interval.value = 2000
    await settle()
    await vi.advanceTimersByTimeAsync(6000)
    expect(p.calls.n).toBe(3)
    p.interval.value = 0
    await settle()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(p.calls.n).toBe(3)
    p.wrapper.unmount()
  })

  it('pauses while the page is hidden and polls at once when it is shown again', async () => {
    const p = setup(2000)
    await vi.advanceTimersByTimeAsync(2000)
    expect(p.calls.n).toBe(1)
    setHidden(true)
    await settle()
    expect(p.paused()).toBe(true)
    await vi.advanceTimersByTimeAsync(20_000)
    expect(p.calls.n).toBe(1)
    setHidden(false)
    await settle()
    expect(p.calls.n).toBe(2)
    expect(p.paused()).toBe(false)
    p.wrapper.unmount()
  })

  it('pauses while its tab is not the active one', async () => {
    const p = setup(2000, false)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(p.calls.n).toBe(0)
    p.isActive.value = true
    await settle()
    expect(p.calls.n).toBe(1)
    p.wrapper.unmount()
  })

  it('never starts a poll while the last one has not answered', async () => {
    const p = setup(2000)
    p.hold()
    await vi.advanceTimersByTimeAsync(2000)
    expect(p.calls.n).toBe(1)
    setHidden(true)
    setHidden(false) // shown again while the request is still out
    await vi.advanceTimersByTimeAsync(20_000)
    expect(p.calls.n).toBe(1)
    p.release()
    await settle()
    await vi.advanceTimersByTimeAsync(2000)
    expect(p.calls.n).toBe(2)
    p.wrapper.unmount()
  })

  it('stops for good when its component goes away', async () => {
    const p = setup(2000)
    p.wrapper.unmount()
    setHidden(false)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(p.calls.n).toBe(0)
  })
})
