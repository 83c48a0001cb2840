import { apiClient } from './client'
import type { Health, Session } from './types'

export const authApi = {
  health: () => apiClient().get<Health>('/health', { anonymous: true }),
  status: () => apiClient().get<{ password_set: boolean }>('/auth/status', { anonymous: true }),
  setup: (password: string) => apiClient().post<Session>('/auth/setup', { password }, { anonymous: true }),
  login: (password: string) => apiClient().post<Session>('/auth/login', { password }, { anonymous: true }),
  session: () => apiClient().get<{ authenticated: boolean; ttl_seconds: number }>('/auth/session'),
  logout: () => apiClient().post<{ authenticated: false }>('/auth/logout'),
  changePassword: (current_password: string, new_password: string) =>
    apiClient().post<{ authenticated: false; message: string }>('/auth/password', { current_password, new_password }),
}
