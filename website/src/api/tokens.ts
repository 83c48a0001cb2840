/** Where the login token lives between page loads. */
export interface TokenStore {
  get(): string | null
  set(token: string): void
  clear(): void
}

export const TOKEN_KEY = 'lumio.token'

/**
 * localStorage-backed store. Falls back to memory when storage is unavailable
 * (private mode, blocked cookies) so the app still works for one page life.
 */
export function browserTokenStore(storage: Storage | undefined = globalThis.localStorage): TokenStore {
  let memory: string | null = null
  return {
    get() {
      try {
        return storage?.getItem(TOKEN_KEY) ?? memory
      } catch {
        return memory
      }
    },
    set(token) {
      memory = token
      try {
        storage?.setItem(TOKEN_KEY, token)
      } catch {
        /* memory copy is enough */
      }
    },
    clear() {
      memory = null
      try {
        storage?.removeItem(TOKEN_KEY)
      } catch {
        /* nothing stored */
      }
    },
  }
}

export function memoryTokenStore(initial: string | null = null): TokenStore {
  let token = initial
  return {
    get: () => token,
    set: (t) => {
      token = t
    },
    clear: () => {
      token = null
    },
  }
}

/**
 * Calls back when another tab of the same origin changes the stored token:
 * null after a logout or an expired session there, the new token after a
 * login. The browser fires `storage` only in the other tabs, never in the one
 * that wrote. Returns the unsubscribe function.
 */
export function watchOtherTabs(
  onChange: (token: string | null) => void,
  target: Pick<Window, 'addEventListener' | 'removeEventListener'> | undefined = globalThis.window,
): () => void {
  if (!target) return () => {}
  const listener = (e: StorageEvent) => {
    // key null: the other tab cleared the whole storage.
    if (e.key !== null && e.key !== TOKEN_KEY) return
    if (e.storageArea && e.storageArea !== globalThis.localStorage) return
    onChange(e.key === null ? null : e.newValue)
  }
  target.addEventListener('storage', listener)
  return () => target.removeEventListener('storage', listener)
}
