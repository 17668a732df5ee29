#pragma once
// THE key table of the settings record: the one place that lists every key. The record types, the defaults,
// the key lookup, both writers and all three readers are generated from it, so they cannot drift apart.
//
// QM_PREFERENCES_FIELDS(X) calls X once per key, in the fixed key order (the order of the file, of the page form
// and of the array form; the position is the field index 0..82). Keys added later go at the end, so that an array
// written before keeps its positions.
//
//   X(name, alias, PrefType, WireType, default_value, missing)
//
//   name           member name and JSON key (camelCase, case-sensitive)
//   alias          a second JSON name the readers accept (never written), or ""
//   PrefType       type in `Preferences`; std::optional<...> means the key may hold no value (written as null)
//   WireType       type in `UserPreferencesWire` (differs only where a file may lack the key)
//   default_value  the default of `Preferences`
//   missing        what a reader puts into a key that the document lacks:
//                    Default - the default above;  Absent - no value;  False - the boolean false
//
// A JSON null is accepted exactly for the keys whose WireType is std::optional<...>; elsewhere it is an error.

// clang-format off
#define QM_PREFERENCES_FIELDS(X)                                                                                   \
    X(hotkey, "", HotkeyBinding, HotkeyBinding,                                                                     \
      (HotkeyBinding{HotkeyTrigger::Custom, HotkeyMode::Toggle, std::nullopt}), Default)                            \
    X(dictationHotkey, "", ShortcutBinding, std::optional<ShortcutBinding>, default_dictation_binding(), Absent)    \
    X(defaultMode, "", PolishMode, PolishMode, PolishMode::Raw, Default)                                            \
    X(enabledModes, "", std::vector<PolishMode>, std::vector<PolishMode>,                                           \
      (std::vector<PolishMode>{PolishMode::Raw, PolishMode::Light, PolishMode::Structured, PolishMode::Formal}),    \
      Default)                                                                                                      \
    X(activeStylePackId, "", std::string, std::optional<std::string>, std::string("builtin.light"), Absent)         \
    X(styleSystemPrompts, "", StyleSystemPrompts, StyleSystemPrompts, default_style_system_prompts(), Default)      \
    X(customStylePrompts, "", CustomStylePrompts, CustomStylePrompts, CustomStylePrompts{}, Default)                \
    X(launchAtLogin, "", bool, bool, false, Default)                                                                \
    X(showCapsule, "", bool, bool, true, Default)                                                                   \
    X(muteDuringRecording, "", bool, bool, false, Default)                                                          \
    X(audioCueOnRecord, "", bool, bool, true, Default)                                                              \
    X(microphoneDeviceName, "", std::string, std::string, std::string(), Default)                                   \
    X(activeAsrProvider, "", std::string, std::string, std::string("volcengine"), Default)                          \
    X(activeLlmProvider, "", std::string, std::string, std::string("ark"), Default)                                 \
    X(replyAddressPreference, "", std::string, std::string, default_auto_value(), Default)                          \
    X(emojiProbabilityPercent, "", std::uint8_t, std::uint8_t, std::uint8_t{10}, Default)                           \
    X(emojiPool, "", std::string, std::string, default_emoji_pool(), Default)                                       \
    X(replyMaxChars, "", std::uint32_t, std::uint32_t, 120u, Default)                                               \
    X(llmThinkingEnabled, "", bool, bool, false, Default)                                                           \
    X(restoreClipboardAfterPaste, "", bool, bool, true, Default)                                                    \
    X(pasteShortcut, "", PasteShortcut, PasteShortcut, PasteShortcut::CtrlV, Default)                               \
    X(allowNonTsfInsertionFallback, "", bool, bool, true, Default)                                                  \
    X(windowsInsertionMode, "", WindowsInsertionMode, WindowsInsertionMode, WindowsInsertionMode::SendInput,        \
      Default)                                                                                                      \
    X(windowsSendInputNewlineMode, "windowsSendinputNewlineMode", SendInputNewlineMode, SendInputNewlineMode,       \
      SendInputNewlineMode::Enter, Default)                                                                         \
    X(windowsSendInputInsertionOnly, "windowsSendinputInsertionOnly", bool, bool, true, False)                      \
    X(windowsShowWordlarkInKeyboardList, "", bool, bool, false, Default)                                            \
    X(windowsNoKeyboardProfileMigrated, "", bool, bool, true, False)                                                \
    X(workingLanguages, "", std::vector<std::string>, std::vector<std::string>,                                     \
      (std::vector<std::string>{"简体中文"}), Default)                                                              \
    X(translationTargetLanguage, "", std::string, std::string, std::string(), Default)                              \
    X(chineseScriptPreference, "", ChineseScriptPreference, ChineseScriptPreference, ChineseScriptPreference::Auto, \
      Default)                                                                                                      \
    X(outputLanguagePreference, "", OutputLanguagePreference, OutputLanguagePreference,                             \
      OutputLanguagePreference::Auto, Default)                                                                      \
    X(qaHotkey, "", std::optional<ShortcutBinding>, std::optional<ShortcutBinding>, default_qa_binding(), Default)  \
    X(qaSaveHistory, "", bool, bool, false, Default)                                                                \
    X(customComboHotkey, "", std::optional<ComboBinding>, std::optional<ComboBinding>,                              \
      ComboBinding::from_shortcut(default_dictation_binding()), Default)                                            \
    X(translationHotkey, "", ShortcutBinding, std::optional<ShortcutBinding>, default_translation_binding(), Absent) \
    X(switchStyleHotkey, "", std::optional<ShortcutBinding>, std::optional<ShortcutBinding>,                        \
      (ShortcutBinding{"S", default_ctrl_shift_modifiers()}), Default)                                              \
    X(openAppHotkey, "", std::optional<ShortcutBinding>, std::optional<ShortcutBinding>,                            \
      (ShortcutBinding{"O", default_ctrl_shift_modifiers()}), Default)                                              \
    X(clipboardReplyHotkey, "", std::optional<ShortcutBinding>, std::optional<ShortcutBinding>,                     \
      default_clipboard_reply_binding(), Default)                                                                   \
    X(codingAgentEnabled, "", bool, bool, false, Default)                                                           \
    X(codingAgentProvider, "", std::string, std::string, default_coding_agent_provider(), Default)                  \
    X(codingAgentModel, "", std::optional<std::string>, std::optional<std::string>, std::nullopt, Default)          \
    X(codingAgentPermissionMode, "", std::string, std::string, default_coding_agent_permission_mode(), Default)     \
    X(codingAgentWorkdir, "", std::optional<std::string>, std::optional<std::string>, std::nullopt, Default)        \
    X(codingAgentExe, "", std::optional<std::string>, std::optional<std::string>, std::nullopt, Default)            \
    X(codingAgentVoiceHotkey, "", std::optional<ShortcutBinding>, std::optional<ShortcutBinding>,                   \
      default_coding_agent_voice_hotkey(), Default)                                                                 \
    X(codingAgentPanelHotkey, "", std::optional<ShortcutBinding>, std::optional<ShortcutBinding>,                   \
      default_coding_agent_panel_hotkey(), Default)                                                                 \
    X(codingAgentQuickHotkey, "", std::optional<ShortcutBinding>, std::optional<ShortcutBinding>, std::nullopt,     \
      Default)                                                                                                      \
    X(remoteInputEnabled, "", bool, bool, false, Default)                                                           \
    X(remoteInputPort, "", std::uint16_t, std::uint16_t, std::uint16_t{8443}, Default)                              \
    X(remoteInputPin, "", std::string, std::string, std::string(), Default)                                         \
    X(remoteInputDefaultMode, "", std::string, std::string, default_remote_input_mode(), Default)                   \
    X(localAsrActiveModel, "", std::string, std::string, default_local_asr_model(), Default)                        \
    X(localAsrMirror, "", std::string, std::string, default_local_asr_mirror(), Default)                            \
    X(localAsrKeepLoadedSecs, "", std::uint32_t, std::uint32_t, 300u, Default)                                      \
    X(localAsrModelsBaseDir, "", std::string, std::string, std::string(), Default)                                  \
    X(foundryLocalAsrModel, "", std::string, std::string, default_foundry_asr_model(), Default)                     \
    X(foundryLocalRuntimeSource, "", std::string, std::string, default_auto_value(), Default)                       \
    X(foundryLocalAsrLanguageHint, "", std::string, std::string, std::string(), Default)                            \
    X(foundryLocalAsrKeepLoadedSecs, "", std::uint32_t, std::uint32_t, 300u, Default)                               \
    X(sherpaOnnxModel, "", std::string, std::string, default_sherpa_onnx_model(), Default)                          \
    X(sherpaOnnxLanguageHint, "", std::string, std::string, std::string(), Default)                                 \
    X(sherpaOnnxKeepLoadedSecs, "", std::uint32_t, std::uint32_t, 300u, Default)                                    \
    X(updateChannel, "", UpdateChannel, UpdateChannel, UpdateChannel::Stable, Default)                              \
    X(historyRetentionDays, "", std::uint32_t, std::uint32_t, 7u, Default)                                          \
    X(polishContextWindowMinutes, "", std::uint32_t, std::uint32_t, 5u, Default)                                    \
    X(startMinimized, "", bool, bool, false, Default)                                                               \
    X(themeMode, "", ThemeMode, ThemeMode, ThemeMode::System, Default)                                              \
    X(streamingInsert, "", bool, bool, true, Default)                                                               \
    X(streamingInsertDefaultMigrated, "", bool, bool, true, False)                                                  \
    X(streamingInsertSaveClipboard, "", bool, bool, true, Default)                                                  \
    X(autoUpdateCheck, "", bool, bool, true, Default)                                                               \
    X(historyMaxEntries, "", std::optional<std::uint32_t>, std::optional<std::uint32_t>, std::nullopt, Default)     \
    X(recordAudioForDebug, "", bool, bool, false, Default)                                                          \
    X(audioRecordingMaxEntries, "", std::optional<std::uint32_t>, std::optional<std::uint32_t>, std::nullopt,       \
      Default)                                                                                                      \
    X(androidInsertStrategy, "", AndroidInsertStrategy, AndroidInsertStrategy, AndroidInsertStrategy::Accessibility, \
      Default)                                                                                                      \
    X(androidOverlayTrigger, "", AndroidOverlayTrigger, AndroidOverlayTrigger, AndroidOverlayTrigger::Background,   \
      Default)                                                                                                      \
    X(androidOverlayActivationMode, "", AndroidOverlayActivationMode, AndroidOverlayActivationMode,                 \
      AndroidOverlayActivationMode::Tap, Default)                                                                   \
    X(androidOverlayLeftSwipeAction, "", AndroidOverlayLeftSwipeAction, AndroidOverlayLeftSwipeAction,              \
      AndroidOverlayLeftSwipeAction::Translation, Default)                                                          \
    X(androidOverlayCancelSwipeDirection, "", AndroidOverlayCancelSwipeDirection,                                   \
      AndroidOverlayCancelSwipeDirection, AndroidOverlayCancelSwipeDirection::Up, Default)                          \
    X(androidOverlaySizeDp, "", std::uint32_t, std::uint32_t, 72u, Default)                                         \
    X(remoteInputLocale, "", std::string, std::string, default_remote_input_locale(), Default)                      \
    X(openAppHotkeyKept, "", std::optional<ShortcutBinding>, std::optional<ShortcutBinding>, std::nullopt, Default) \
    X(clipboardReplyHotkeyKept, "", std::optional<ShortcutBinding>, std::optional<ShortcutBinding>, std::nullopt,   \
      Default)
// clang-format on
