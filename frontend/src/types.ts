// Shapes of the records the program sends to the page and accepts from it.

export interface WordInfo { text: string; startMs: number; endMs: number; confidence: number }

export interface TranscriptPayload {
  speaker: string;
  text: string;
  words?: WordInfo[];
  confidence?: number;
  isFinal: boolean;
  audioStartMs?: number;
}

export interface HistoryMessage { speaker: string; text: string }
export interface HistoryEntry {
  id: number;
  timestamp: string;
  conversation: HistoryMessage[];
  hasScreenshot: boolean;
  response: string;
  type: 'interview' | 'chat' | string;
}

export interface ModelInfo { id: string; default?: boolean }
export interface ProviderInfo {
  id: string;
  name: string;
  type: string;
  status: string;
  selected: boolean;
  models?: ModelInfo[];
  defaultModels?: ModelInfo[];
  hasCustom?: boolean;
  model?: string;
  needsConfig?: boolean;
  configHint?: string;
}

export interface STTLanguage { code: string; displayName: string; flag: string }
export interface STTProviderInfo {
  id: string;
  name: string;
  type: string;
  status: string;
  selected: boolean;
  needsConfig: boolean;
  configHint: string;
  supportedLanguages: STTLanguage[] | null;
  currentLanguage: string;
  statusError?: string;
  supportsLanguage: boolean;
}

export interface EnvVarInfo { name: string; maskedValue: string }

export interface EntryJS { id: string; timestamp: number; elapsedSecs: number; speaker: string; text: string; aiResponse?: string }
export interface SessionJS { id: string; name: string; startTime: number; endTime: number; duration: number; entries: EntryJS[] | null }

export interface SourceState { speaker: boolean; mic: boolean }
export interface WindowCapabilities { captureExclusion: boolean; opacity: boolean; alwaysOnTop: boolean }
export interface SentryConfigJS { enabled: boolean; dsn: string; environment: string; release: string }

export interface User { id: string; email: string; role?: string }
export interface AuthStateInfo { isAuthenticated: boolean; user?: User }
export interface DeviceCodeInfo { userCode: string; verificationUrl: string; expiresIn: number; interval: number }

export interface PendingSessionInfo {
  sessionId: string;
  name: string;
  startTime: string;
  duration: number;
  entryCount: number;
  status: string;
  lastError?: string;
  attempts: number;
}

export interface VacancyListItem { id: string; title: string; company: string; status: string; interviewDate?: string }
export interface PromptToggle { id: string; name: string; enabled: boolean }
export interface ContextDisplayInfo { cvName: string; projectNames: string[] | null; prompts: PromptToggle[] | null; hasCV: boolean; hasData: boolean }

export type UpdateState = 'soft' | 'hard' | 'hard-deferred' | 'idle' | 'downloading' | 'error' | 'ready';
export interface UpdateStatus {
  state: UpdateState;
  currentVersion?: string;
  latestVersion?: string;
  minSupportedVersion?: string;
  notes?: string;
  notesUrl?: string;
  progressPct?: number;
  errorCode?: string;
}

// Operation name → [argument types, result type].
export interface Ops {
  GetVersion: [[], string];
  GetPlatform: [[], string];
  GetOpacity: [[], number];
  SetOpacity: [[number], null];
  SetWindowTitle: [[string], null];
  HideWindow: [[], null];
  GetAlwaysOnTop: [[], boolean];
  SetAlwaysOnTop: [[boolean], null];
  GetCaptureInvisible: [[], boolean];
  SetCaptureInvisible: [[boolean], null];
  GetWindowCapabilities: [[], WindowCapabilities];
  GetOnboardingCompleted: [[], boolean];
  SetOnboardingCompleted: [[boolean], null];
  GetTheme: [[], string];
  SetTheme: [[string], null];
  ToggleTheme: [[], string];
  GetSourceState: [[], SourceState];
  SetSourceActive: [[string, boolean], SourceState];
  SendToAI: [[], null];
  GetHistoryCount: [[], number];
  GetHistoryEntry: [[number], HistoryEntry | null];
  CaptureAndSend: [[], null];
  StartInterviewSession: [[], null];
  StopInterviewSession: [[], null];
  IsSessionActive: [[], boolean];
  GetSTTProviders: [[], STTProviderInfo[] | null];
  GetSelectedSTTProviderID: [[], string];
  SetSelectedSTTProvider: [[string], null];
  GetSTTLanguages: [[], STTLanguage[] | null];
  GetSTTLanguage: [[], string];
  SetSTTLanguage: [[string], null];
  GetProviders: [[], ProviderInfo[] | null];
  SelectProvider: [[string], null];
  SetProviderModel: [[string, string], null];
  SetProviderCustomModels: [[string, ModelInfo[]], null];
  ResetProviderModels: [[string], null];
  TestProviderConnection: [[string], null];
  GetEnvVars: [[], EnvVarInfo[] | null];
  SetEnvVar: [[string, string], null];
  DeleteEnvVar: [[string], null];
  GetContextBunchCount: [[], number];
  SetContextBunchCount: [[number], null];
  SendChatMessage: [[string], null];
  GetNextSessionName: [[], string];
  StartSession: [[string], SessionJS | null];
  EndSession: [[], SessionJS | null];
  GetCurrentSession: [[], SessionJS | null];
  GetSentryConfig: [[], SentryConfigJS];
  SubmitFeedback: [[string, string], null];
  // Account, managed sessions, uploads and updates.
  GetAuthState: [[], AuthStateInfo];
  StartDeviceAuth: [[], DeviceCodeInfo];
  CheckDeviceAuth: [[], AuthStateInfo];
  CancelDeviceAuth: [[], null];
  OpenAuthInBrowser: [[], null];
  OpenDashboardInBrowser: [[], null];
  Logout: [[], null];
  GetCurrentUser: [[], User | null];
  GetSessionMode: [[], string];
  SetSessionMode: [[string], null];
  GetEffectiveSessionMode: [[], string];
  StartPremiumInterview: [[], unknown];
  FinishPremiumInterview: [[], unknown];
  FetchContext: [[], null];
  GetVacancyList: [[], VacancyListItem[] | null];
  GetActiveVacancyID: [[], string];
  SetActiveVacancy: [[string], null];
  GetContextItems: [[], ContextDisplayInfo | null];
  SetContextItemEnabled: [[string, boolean], null];
  GetPendingSessions: [[], PendingSessionInfo[] | null];
  RetryUpload: [[string], null];
  DeleteLocalSession: [[string], null];
  UpdateCheckNow: [[], null];
  UpdateStartDownload: [[], null];
  UpdateInstallAndRestart: [[], null];
}

// Event name → its values, in order.
export interface Events {
  status: [string, string];
  'history:count': [number];
  'volume:speaker': [number];
  'volume:mic': [number];
  speaking: [string, boolean];
  'sources:changed': [SourceState];
  'transcript:provisional': [TranscriptPayload];
  'transcript:final': [TranscriptPayload];
  response: [string];
  'response:stream': [string];
  'response:done': [];
  'ai-error': [string];
  'ai-session:context-reset': [{ providerId: string; reason: string }];
  'providers-updated': [ProviderInfo[] | null];
  'stt-providers-updated': [STTProviderInfo[] | null];
  'chat:start': [string];
  'chat:stream': [string];
  'chat:done': [string];
  'chat:error': [string];
  'auth:success': [{ user?: User }];
  'auth:logout': [];
  'auth:expiring': [{ message?: string }];
  'auth:reauth-needed': [{ message?: string; reason?: string }];
  'auth:restored': [null];
  'context:updated': [null];
  'upload:status-changed': [PendingSessionInfo];
  'premium:session-ended': [{ reason?: string }];
  'session-mode:effective-changed': [{ effective: string; preferred: string }];
  'update:status': [UpdateStatus];
  'update:install-ready': [{ version: string }];
  'update:install-deferred': [{ reason: string }];
  'menu:about': [];
}
