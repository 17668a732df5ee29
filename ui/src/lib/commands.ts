// One function per program command, named after it in camelCase. Every call goes through invokeOrMock, so a
// plain browser preview answers the fallback and never calls anything.
import { inFramework, invokeOrMock, listen, type Unlisten } from '../framework/bridge';
import { CONTRACT, mismatches, type ArgsOf, type ContractCommand, type EventName, type EventPayload, type ResultOf } from './contract';

type Args = Record<string, unknown>;

/** The text shown when an answer of the program does not have the form the page reads. */
export const MALFORMED_ANSWER = '程序返回的数据格式不对，请刷新后再试；如果一直这样，请导出错误日志发给开发者。';

function command<T = unknown>(name: string) {
  const call = (args: Args = {}, fallback?: () => T): Promise<T> => invokeOrMock<T>(name, args, fallback);
  return Object.assign(call, { command: name });
}

type CallArgs<C extends ContractCommand> = Record<string, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

// A command whose arguments and answer are defined in the contract: the answer is checked before a view sees it,
// so one odd value shows an error in that view instead of breaking the window.
function checked<C extends ContractCommand>(name: C) {
  const call = async (...[args]: CallArgs<C>): Promise<ResultOf<C>> => {
    const value = await invokeOrMock<unknown>(name, (args ?? {}) as Args, () => undefined);
    if (!inFramework) return value as ResultOf<C>;
    const wrong = mismatches(CONTRACT[name].result, value);
    if (wrong.length) {
      void invokeOrMock('log_client_error', { message: `[contract] ${name} answered an unexpected form: ${wrong.slice(0, 5).join('; ')}` }).catch(() => {});
      throw new Error(MALFORMED_ANSWER);
    }
    return value as ResultOf<C>;
  };
  return Object.assign(call, { command: name });
}

export const getSettings = command('get_settings');
export const setSettings = command('set_settings');
export const getPlatformCapabilities = command('get_platform_capabilities');
export const getHotkeyCapability = command('get_hotkey_capability');
export const getHotkeyStatus = command('get_hotkey_status');
export const getCredentials = checked('get_credentials');
export const setCredential = checked('set_credential');
export const readCredential = checked('read_credential');
export const setActiveAsrProvider = checked('set_active_asr_provider');
export const setActiveLlmProvider = checked('set_active_llm_provider');
export const setActiveStylePack = command('set_active_style_pack');
export const listStylePacks = command('list_style_packs');
export const startDictation = command('start_dictation');
export const stopDictation = command('stop_dictation');
export const cancelDictation = command('cancel_dictation');
export const getLuchuanContextStatus = command('get_luchuan_context_status');
export const showFaceTemplatePicker = command('show_face_template_picker');
export const listHistory = checked('list_history');
export const sherpaOnnxAsrCatalog = checked('sherpa_onnx_asr_catalog');
export const sherpaOnnxAsrDownloadModel = checked('sherpa_onnx_asr_download_model');
export const sherpaOnnxAsrCancelDownload = checked('sherpa_onnx_asr_cancel_download');
export const sherpaOnnxAsrDeleteModel = checked('sherpa_onnx_asr_delete_model');
export const sherpaOnnxAsrSetModel = checked('sherpa_onnx_asr_set_model');
export const sherpaOnnxAsrStatus = checked('sherpa_onnx_asr_status');
export const localAsrStorageSettings = checked('local_asr_storage_settings');
export const localAsrSetModelsBaseDir = checked('local_asr_set_models_base_dir');
export const deleteHistoryEntry = checked('delete_history_entry');
export const clearHistory = checked('clear_history');
export const readAudioRecording = command('read_audio_recording');
export const retranscribeRecording = command('retranscribe_recording');
export const syncCommercialSession = command('sync_commercial_session');
export const getCommercialDeviceId = command('get_commercial_device_id');
export const getCommercialSession = command('get_commercial_session');
export const getSettingsNotices = checked('get_settings_notices');
export const dismissSettingsNotices = checked('dismiss_settings_notices');
export const describeAccountError = checked('describe_account_error');
export const medicalTodosList = checked('medical_todos_list');
export const medicalMemosList = checked('medical_memos_list');
export const medicalActionKeywordsLoad = checked('medical_action_keywords_load');
export const medicalActionKeywordsSave = checked('medical_action_keywords_save');
export const medicalWorkspaceReveal = command('medical_workspace_reveal');
export const medicalTodoToggle = checked('medical_todo_toggle');
export const medicalTodoDelete = checked('medical_todo_delete');
export const medicalMemoDelete = checked('medical_memo_delete');
export const medicalKnowledgeDocumentsLoad = checked('medical_knowledge_documents_load');
export const medicalKnowledgeDocumentsSave = checked('medical_knowledge_documents_save');
export const showMainExperience = command('show_main_experience');
export const listVocab = checked('list_vocab');
export const addVocab = checked('add_vocab');
export const addVocabBatch = checked('add_vocab_batch');
export const setVocabEnabled = checked('set_vocab_enabled');
export const removeVocab = checked('remove_vocab');
export const listCorrectionRules = checked('list_correction_rules');
export const addCorrectionRule = checked('add_correction_rule');
export const setCorrectionRuleEnabled = checked('set_correction_rule_enabled');
export const removeCorrectionRule = checked('remove_correction_rule');
export const listVocabPresets = checked('list_vocab_presets');
export const saveVocabPresets = checked('save_vocab_presets');
export const medicalFaceProjectsLoad = checked('medical_face_projects_load');
export const medicalFaceProjectsSave = checked('medical_face_projects_save');
export const medicalFaceTemplatesLoad = checked('medical_face_templates_load');
export const medicalFaceTemplatesSave = checked('medical_face_templates_save');
export const medicalCasesList = checked('medical_cases_list');
export const medicalCaseMove = checked('medical_case_move');
export const medicalCaseSetEnabled = checked('medical_case_set_enabled');
export const medicalCaseDelete = checked('medical_case_delete');
export const medicalCaseCreate = checked('medical_case_create');
export const medicalCaseUpdate = checked('medical_case_update');
export const setOpenAppHotkey = command('set_open_app_hotkey');
export const setDictationHotkey = command('set_dictation_hotkey');
export const setQaHotkey = command('set_qa_hotkey');
export const setComboHotkey = command('set_combo_hotkey');
export const setSwitchStyleHotkey = command('set_switch_style_hotkey');
export const setTranslationHotkey = command('set_translation_hotkey');
export const validateShortcutBinding = command('validate_shortcut_binding');
export const validateComboHotkey = command('validate_combo_hotkey');
export const setShortcutRecordingActive = command('set_shortcut_recording_active');
export const getQaHotkeyLabel = command('get_qa_hotkey_label');
export const listMicrophoneDevices = command('list_microphone_devices');
export const startMicrophoneLevelMonitor = command('start_microphone_level_monitor');
export const stopMicrophoneLevelMonitor = command('stop_microphone_level_monitor');
export const checkMicrophonePermission = command('check_microphone_permission');
export const requestMicrophonePermission = command('request_microphone_permission');
export const openSystemSettings = command('open_system_settings');
export const checkAccessibilityPermission = command('check_accessibility_permission');
export const requestAccessibilityPermission = command('request_accessibility_permission');
export const resetAccessibilityPermissionAndRestartApp = command('reset_accessibility_permission_and_restart_app');
export const getWindowsImeStatus = command('get_windows_ime_status');
export const checkNetwork = command('check_network');
export const wechatBridgeConfigure = command('wechat_bridge_configure');
export const wechatBridgeGetStatus = command('wechat_bridge_get_status');
export const wechatBridgeRecentMessages = command('wechat_bridge_recent_messages');
export const exportErrorLog = command('export_error_log');
export const logClientError = command('log_client_error');
export const handleWindowHotkeyEvent = command('handle_window_hotkey_event');
export const setWindowsCaptionTheme = command('set_windows_caption_theme');
export const hideCapsuleWindow = command('hide_capsule_window');
export const setWindowsCapsuleCollapsed = command('set_windows_capsule_collapsed');
export const saveWindowsCapsulePosition = command('save_windows_capsule_position');
export const startChatScreenshotReply = command('start_chat_screenshot_reply');
export const startClipboardTextReply = command('start_clipboard_text_reply');
export const startClipboardAutoReply = command('start_clipboard_auto_reply');
export const startClipboardImageReply = command('start_clipboard_image_reply');
export const retryClipboardReplyInsertion = command('retry_clipboard_reply_insertion');
export const startFaceAdvice = command('start_face_advice');
export const readCaseSearchClipboardText = command('read_case_search_clipboard_text');
export const listCasePickerCases = command('list_case_picker_cases');
export const loadCaseThumbnail = command('load_case_thumbnail');
export const copyCaseImageToClipboard = command('copy_case_image_to_clipboard');
export const qaWindowPin = command('qa_window_pin');
export const qaWindowDismiss = command('qa_window_dismiss');
export const qaSubmitText = command('qa_submit_text');
export const qaToggleRecording = command('qa_toggle_recording');
export const codingAgentApprove = command('lark_computer_approve');
export const codingAgentWindowResize = command('lark_computer_window_resize');
export const codingAgentWindowDismiss = command('lark_computer_window_dismiss');
export const appCheckUpdateWithChannel = command('app_check_update_with_channel');
export const cancelUpdateDownload = checked('cancel_update_download');
export const restartApp = command('restart_app');
export const showMainWindowCommand = command('show_main_window_command');
export const switchCapsuleStyle = command('switch_capsule_style');
export const getRemoteInputStatus = checked('get_remote_input_status');
export const regenerateRemotePin = checked('regenerate_remote_pin');
export const setRemoteLocale = checked('set_remote_locale');
export const listLocalIps = checked('list_local_ips');

/** Signs the program out: every member of the session null. */
export const clearCommercialSession = () =>
  syncCommercialSession({ token: null, expiresAt: null, accountId: null, email: null, deviceId: null });

/** Listens to a program event named in the contract, with the payload the contract gives it. */
export function onEvent<E extends EventName>(name: E, handler: (payload: EventPayload<E>) => void): Promise<Unlisten> {
  return listen<EventPayload<E>>(name, (event) => handler(event.payload));
}
