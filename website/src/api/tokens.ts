/** Where the login token lives between page loads. */
export interface TokenStore {
  get(): string | null
  set(token: string): void
  clear(): void
}

const TOKEN_KEY = 'lumio.token'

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
