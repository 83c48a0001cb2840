import { createRouter, createWebHistory, type RouteLocationRaw } from 'vue-router'
import { useSessionStore } from '@/stores/session'

declare module 'vue-router' {
  interface RouteMeta {
    public?: boolean
  }
}

/** A redirect query parameter, kept only for same-app paths (never an open redirect). */
export function safeRedirect(r: unknown): string {
  return typeof r === 'string' && r.startsWith('/') && !r.startsWith('//') ? r : '/'
}

export const router = createRouter({
  history: createWebHistory('/'),
  routes: [
    { path: '/setup', name: 'setup', component: () => import('@/views/SetupView.vue'), meta: { public: true } },
    { path: '/login', name: 'login', component: () => import('@/views/LoginView.vue'), meta: { public: true } },
    { path: '/', name: 'home', component: () => import('@/views/ShellView.vue') },
    { path: '/:rest(.*)*', redirect: '/' },
  ],
})

router.beforeEach(async (to): Promise<boolean | RouteLocationRaw> => {
  const session = useSessionStore()
  if (session.passwordSet === null) {
    try {
      await session.loadStatus()
    } catch {
      // Server unreachable: the login page shows why; nothing else can work.
    }
  }
  if (session.passwordSet === false) return to.name === 'setup' ? true : { name: 'setup' }
  if (to.name === 'setup') return { name: session.loggedIn ? 'home' : 'login' }
  if (to.meta.public) return session.loggedIn && to.name === 'login' ? { name: 'home' } : true
  if (!session.loggedIn) {
    return { name: 'login', query: to.fullPath !== '/' ? { redirect: to.fullPath } : {} }
  }
  return true
})
