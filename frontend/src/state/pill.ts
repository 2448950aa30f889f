export interface PillInput {
  answerStreaming: boolean;
  chatStreaming: boolean;
  interviewerSpeaking: boolean;
  meSpeaking: boolean;
  speakerOn: boolean;
  micOn: boolean;
}

export type Pill = 'Sending to AI' | 'Interviewer speaking' | 'You speaking' | 'Listening' | 'Idle';

export function statusPill(s: PillInput): Pill {
  if (s.answerStreaming || s.chatStreaming) return 'Sending to AI';
  if (s.interviewerSpeaking && s.speakerOn) return 'Interviewer speaking';
  if (s.meSpeaking && s.micOn) return 'You speaking';
  if (s.speakerOn || s.micOn) return 'Listening';
  return 'Idle';
}
