import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { configureApi } from './api'
import { watchOtherTabs } from './api/tokens'
import { router, safeRedirect } from './router'
import { useSessionStore } from './stores/session'
import { useWorkspaceStore } from './stores/workspace'
import './styles.css'

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)

function toLogin(reason: string) {
  // Typed SQL outlives the session: it is offered again after the next login.
  useWorkspaceStore(pinia).stashDrafts()
  useSessionStore(pinia).forget(reason)
  const here = router.currentRoute.value
  if (here.name !== 'login' && here.name !== 'setup') {
    void router.replace({ name: 'login', query: here.fullPath !== '/' ? { redirect: here.fullPath } : {} })
  }
}

configureApi({
  onSessionExpired: (err) => toLogin(err.message),
  onPasswordNotSet: () => {
    useSessionStore(pinia).passwordMissing()
    void router.replace({ name: 'setup' })
  },
})

// The token is shared by all tabs of this origin: a logout (or an expired
// session) in one sends the others to the login page, a login takes them in.
watchOtherTabs((token) => {
  if (!token) return toLogin('登录状态已失效（已在其他页面退出登录），请重新登录')
  useSessionStore(pinia).follow(token)
  const here = router.currentRoute.value
  if (here.name === 'login') void router.replace(safeRedirect(here.query.redirect))
})

app.use(router)
app.mount('#app')
