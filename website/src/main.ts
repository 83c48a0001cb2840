import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { configureApi } from './api'
import { router } from './router'
import { useSessionStore } from './stores/session'
import './styles.css'

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)

configureApi({
  onSessionExpired: (err) => {
    useSessionStore(pinia).forget(err.message)
    const here = router.currentRoute.value
    if (here.name !== 'login') {
      void router.replace({ name: 'login', query: here.fullPath !== '/' ? { redirect: here.fullPath } : {} })
    }
  },
  onPasswordNotSet: () => {
    useSessionStore(pinia).passwordMissing()
    void router.replace({ name: 'setup' })
  },
})

app.use(router)
app.mount('#app')
