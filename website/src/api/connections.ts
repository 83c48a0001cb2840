import { apiClient } from './client'
import type { ConnectionInput, ConnectionTestResult, ConnectionView } from './types'

const base = (id: number) => `/connections/${encodeURIComponent(String(id))}`

export const connectionsApi = {
  list: () => apiClient().get<ConnectionView[]>('/connections'),
  get: (id: number) => apiClient().get<ConnectionView>(base(id)),
  create: (input: ConnectionInput) => apiClient().post<ConnectionView>('/connections', input),
  update: (id: number, input: ConnectionInput) => apiClient().put<ConnectionView>(base(id), input),
  remove: (id: number) => apiClient().delete<{ deleted: boolean }>(base(id)),
  /** Tests unsaved settings; nothing is stored. */
  validate: (input: ConnectionInput) => apiClient().post<ConnectionTestResult>('/connections/validate', input),
  test: (id: number) => apiClient().post<ConnectionTestResult>(`${base(id)}/test`),
  close: (id: number) => apiClient().post<{ closed: boolean }>(`${base(id)}/close`),
}
