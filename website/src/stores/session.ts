import { defineStore } from 'pinia'
import { ref, computed } from 'vue'
import { apiClient, authApi, type Session } from '@/api'

/** Login state: whether a password exists, and the token's presence. */
export const useSessionStore = defineStore('session', () => {
  const passwordSet = ref<boolean | null>(null)
  const token = ref<string | null>(apiClient().tokens.get())
  /** Shown once on the login page: why the user landed there. */
  const notice = ref<string | null>(null)

  const loggedIn = computed(() => !!token.value)

  function adopt(s: Session) {
    apiClient().tokens.set(s.token)
    token.value = s.token
    passwordSet.value = true
    notice.value = null
  }

  function forget(reason: string | null = null) {
    apiClient().tokens.clear()
    token.value = null
    notice.value = reason
  }

  async function loadStatus(): Promise<boolean> {
    const { password_set } = await authApi.status()
    passwordSet.value = password_set
    return password_set
  }

  async function setup(password: string) {
    adopt(await authApi.setup(password))
  }

  async function login(password: string) {
    adopt(await authApi.login(password))
  }

  async function logout() {
    // The server keeps no session; dropping the token is what logs out, so a
    // failed call must not keep the user in.
    try {
      await authApi.logout()
    } catch {
      /* token is discarded below either way */
    }
    forget()
  }

  /** Resolves to the server's confirmation text; the old token is then void. */
  async function changePassword(current: string, next: string): Promise<string> {
    const res = await authApi.changePassword(current, next)
    forget(res.message)
    return res.message
  }

  /** Another tab logged in: this tab shares its token. */
  function follow(t: string) {
    token.value = t
    passwordSet.value = true
    notice.value = null
  }

  function passwordMissing() {
    passwordSet.value = false
    forget()
  }

  return { passwordSet, token, notice, loggedIn, loadStatus, setup, login, logout, changePassword, forget, follow, passwordMissing }
})
