// The engine client's HTTP exchange together with the records that check what
// the shell and the engine answer, in one module so that the client loads them
// (and the schema library under the records) in one piece when it first needs them.
export { isConnectionFailure, request, run } from './protocol';
export { EngineConnection, EngineSettings, OperationManifest, SettingsApplyResult, SetupStatus } from './records';
