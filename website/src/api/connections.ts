import { apiClient } from './client'
import { connectionPath } from './paths'
import type { ConnectionInput, ConnectionTestResult, ConnectionView } from './types'

export const connectionsApi = {
  list: () => apiClient().get<ConnectionView[]>('/connections'),
  get: (id: number) => apiClient().get<ConnectionView>(connectionPath(id)),
  create: (input: ConnectionInput) => apiClient().post<ConnectionView>('/connections', input),
  update: (id: number, input: ConnectionInput) => apiClient().put<ConnectionView>(connectionPath(id), input),
  remove: (id: number) => apiClient().delete<{ deleted: boolean }>(connectionPath(id)),
  /** Tests unsaved settings; nothing is stored. */
  validate: (input: ConnectionInput) => apiClient().post<ConnectionTestResult>('/connections/validate', input),
  test: (id: number) => apiClient().post<ConnectionTestResult>(connectionPath(id, '/test')),
  close: (id: number) => apiClient().post<{ closed: boolean }>(connectionPath(id, '/close')),
}
