export * from './errors'
export * from './types'
export { ApiClient, apiClient, configureApi } from './client'
export { authApi } from './auth'
export { connectionsApi } from './connections'
export { schemaApi } from './schema'
export { dataApi } from './data'
export type { BatchChange, BatchResult, BatchStep } from './data'
export { scriptsApi, EventStreamParser } from './scripts'
export type {
  ScriptEvent,
  ScriptFileInfo,
  ScriptOptions,
  ScriptPreview,
  ScriptProgressEvent,
  ScriptSample,
  ScriptStartEvent,
  ScriptStatementEvent,
  ScriptSummary,
} from './scripts'
export { importsApi } from './imports'
export type { CsvImportEvent, CsvImportOptions, CsvImportSummary, CsvPreview, CsvRowError } from './imports'
export { monitorApi } from './monitor'
export type {
  CommandStat,
  LockWait,
  LockWaits,
  MetricGroup,
  MetricItem,
  Replication,
  ReplicationLink,
  ServerMetrics,
  SessionInfo,
  SlowQuery,
  SlowQueries,
} from './monitor'
export {
  exportApi,
  type ExportFormat,
  type ExportKindCount,
  type ExportObjectKind,
  type ExportRequest,
  type ExportScope,
  type ExportTicket,
} from './exports'
export { redisApi, redisExportApi } from './redis'
export type * from './redis'
export { redisAnalysisApi } from './redisAnalysis'
export type * from './redisAnalysis'
export { objectsApi } from './objects'
export type * from './objects'
