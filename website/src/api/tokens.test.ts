import { describe, expect, it, vi } from 'vitest'
import { TOKEN_KEY, watchOtherTabs } from './tokens'

describe('watchOtherTabs', () => {
  // What the browser delivers in the other tabs (no StorageEvent under node).
  function fire(target: EventTarget, init: { key: string | null; oldValue?: string | null; newValue?: string | null }) {
    target.dispatchEvent(Object.assign(new Event('storage'), { oldValue: null, newValue: null, storageArea: null, ...init }))
  }

  it.each([
    { name: 'logout elsewhere', init: { key: TOKEN_KEY, oldValue: 'a', newValue: null }, token: null },
    { name: 'login elsewhere', init: { key: TOKEN_KEY, oldValue: null, newValue: 'b' }, token: 'b' },
    { name: 'storage cleared', init: { key: null }, token: null },
  ])('$name → $token', ({ init, token }) => {
    const target = new EventTarget()
    const onChange = vi.fn()
    watchOtherTabs(onChange, target as unknown as Window)
    fire(target, init)
    expect(onChange).toHaveBeenCalledExactlyOnceWith(token)
  })

  it('ignores other keys and stops after unsubscribing', () => {
    const target = new EventTarget()
    const onChange = vi.fn()
    const stop = watchOtherTabs(onChange, target as unknown as Window)
    fire(target, { key: 'lumio.theme', newValue: 'dark' })
    expect(onChange).not.toHaveBeenCalled()
    stop()
    fire(target, { key: TOKEN_KEY, newValue: null })
    expect(onChange).not.toHaveBeenCalled()
  })
})
