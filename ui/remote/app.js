(function () {
  "use strict";

  // ---- texts -------------------------------------------------------------------------------------------------
  var TEXTS = {
    "zh-CN": {
      title: "青禾智语输入法 远程输入", brandTitle: "青禾智语输入法 远程输入", brandSub: "在手机上录音，实时输入到电脑",
      pinFieldLabel: "配对码（电脑上显示的 6 位数字）", btnConnect: "连接", btnConnecting: "连接中…",
      modeToggle: "点按", insertLabel: "电脑落字", modeHold: "按住", offlineTitle: "连接已断开",
      offlineSub: "与电脑的连接已中断。", btnReconnect: "重新连接",
      tipToggle: "点击大按钮开始录音，再次点击结束并识别。", tipHold: "按住大按钮说话，松开结束并识别。",
      labelToggleIdle: "点击开始", labelToggleRec: "点击结束", labelHoldIdle: "按住说话", labelHoldRec: "松开结束",
      ready: "准备就绪", preparingMic: "正在准备麦克风…", statusRecording: "🎤 录音中", statusTranscribing: "🔄 识别中",
      statusPolishing: "✨ 润色中", statusDone: "✅ 已输入 {n} 字", cancelled: "已取消", connLost: "连接已断开",
      errPinFormat: "请输入 6 位数字配对码。", errPinWrong: "配对码错误，请重试。",
      errPinLocked: "配对已锁定，请在电脑上重新生成配对码。",
      errConnFail: "连接失败。多半是手机未信任电脑证书，请先信任证书后重试。", errConnCreate: "无法建立连接，请检查网络。",
      errConnTimeout: "连接超时。多半是手机未信任电脑证书，请按下方说明信任后重试。", busy: "电脑忙：{reason}",
      busyDefault: "请稍候", micDenied: "❌ 麦克风权限被拒绝，请在浏览器设置中允许。", micNotFound: "❌ 未找到可用麦克风。",
      micBusy: "❌ 麦克风被其他应用占用。", micTimeout: "❌ 麦克风准备超时，请重试。", micUnknown: "❌ 无法启动录音{name}。",
      errGeneric: "发生错误", helpTitle: "连不上？多半是手机没信任证书",
      helpAndroid: "① 安卓 / 一般情况：用浏览器无痕模式打开本页，出现“不安全”警告时选“继续前往”，再输入配对码连接。",
      helpIos: "② iOS Safari：用无痕模式打开本页，出现“不安全”提示时点“显示详情 → 访问此网站”，再输入配对码连接（无需安装证书）。",
      helpDownloadCert: "⬇ 下载并安装证书", helpCopyLink: "⧉ 复制链接", helpCopied: "已复制 ✓", copy: "复制", copied: "已复制 ✓"
    },
    "zh-TW": {
      title: "青禾智语输入法 遠端輸入", brandTitle: "青禾智语输入法 遠端輸入", brandSub: "在手機上錄音，即時輸入到電腦",
      pinFieldLabel: "配對碼（電腦上顯示的 6 位數字）", btnConnect: "連線", btnConnecting: "連線中…",
      modeToggle: "點按", insertLabel: "電腦落字", modeHold: "按住", offlineTitle: "連線已中斷",
      offlineSub: "與電腦的連線已中斷。", btnReconnect: "重新連線",
      tipToggle: "點擊大按鈕開始錄音，再次點擊結束並辨識。", tipHold: "按住大按鈕說話，放開結束並辨識。",
      labelToggleIdle: "點擊開始", labelToggleRec: "點擊結束", labelHoldIdle: "按住說話", labelHoldRec: "放開結束",
      ready: "準備就緒", preparingMic: "正在準備麥克風…", statusRecording: "🎤 錄音中", statusTranscribing: "🔄 辨識中",
      statusPolishing: "✨ 潤飾中", statusDone: "✅ 已輸入 {n} 字", cancelled: "已取消", connLost: "連線已中斷",
      errPinFormat: "請輸入 6 位數字配對碼。", errPinWrong: "配對碼錯誤，請重試。",
      errPinLocked: "配對已鎖定，請在電腦上重新產生配對碼。",
      errConnFail: "連線失敗。多半是手機未信任電腦憑證，請先信任憑證後重試。", errConnCreate: "無法建立連線，請檢查網路。",
      errConnTimeout: "連線逾時。多半是手機未信任電腦憑證，請依下方說明信任後重試。", busy: "電腦忙碌：{reason}",
      busyDefault: "請稍候", micDenied: "❌ 麥克風權限被拒絕，請在瀏覽器設定中允許。", micNotFound: "❌ 找不到可用的麥克風。",
      micBusy: "❌ 麥克風被其他應用程式占用。", micTimeout: "❌ 麥克風準備逾時，請重試。", micUnknown: "❌ 無法啟動錄音{name}。",
      errGeneric: "發生錯誤", helpTitle: "連不上？多半是手機沒信任憑證",
      helpAndroid: "① Android / 一般情況：用瀏覽器無痕模式開啟本頁，出現「不安全」警告時選「繼續前往」，再輸入配對碼連線。",
      helpIos: "② iOS Safari：用無痕模式開啟本頁，出現「不安全」提示時點「顯示詳細資訊 → 造訪此網站」，再輸入配對碼連線（無需安裝憑證）。",
      helpDownloadCert: "⬇ 下載並安裝憑證", helpCopyLink: "⧉ 複製連結", helpCopied: "已複製 ✓", copy: "複製", copied: "已複製 ✓"
    },
    "en": {
      title: "青禾智语输入法 Remote Input", brandTitle: "青禾智语输入法 Remote Input",
      brandSub: "Record on your phone, type to your computer in real time",
      pinFieldLabel: "Pairing code (6 digits shown on your computer)", btnConnect: "Connect", btnConnecting: "Connecting…",
      modeToggle: "Tap", insertLabel: "Type on PC", modeHold: "Hold", offlineTitle: "Disconnected",
      offlineSub: "The connection to your computer was lost.", btnReconnect: "Reconnect",
      tipToggle: "Tap the big button to start recording, tap again to finish and transcribe.",
      tipHold: "Hold the big button to talk, release to finish and transcribe.",
      labelToggleIdle: "Tap to start", labelToggleRec: "Tap to stop", labelHoldIdle: "Hold to talk", labelHoldRec: "Release to stop",
      ready: "Ready", preparingMic: "Preparing microphone…", statusRecording: "🎤 Recording", statusTranscribing: "🔄 Transcribing",
      statusPolishing: "✨ Polishing", statusDone: "✅ Inserted {n} chars", cancelled: "Cancelled", connLost: "Connection lost",
      errPinFormat: "Please enter the 6-digit pairing code.", errPinWrong: "Wrong pairing code, please try again.",
      errPinLocked: "Pairing locked. Please regenerate the code on your computer.",
      errConnFail: "Connection failed — usually the phone does not trust the computer certificate. Trust it, then retry.",
      errConnCreate: "Could not connect. Please check your network.",
      errConnTimeout: "Connection timed out — the phone likely does not trust the certificate. Follow the steps below to trust it, then retry.",
      busy: "Computer busy: {reason}", busyDefault: "please wait",
      micDenied: "❌ Microphone permission denied. Please allow it in browser settings.", micNotFound: "❌ No microphone available.",
      micBusy: "❌ Microphone is in use by another app.", micTimeout: "❌ Microphone setup timed out. Please try again.",
      micUnknown: "❌ Could not start recording{name}.", errGeneric: "An error occurred",
      helpTitle: "Can't connect? The phone probably doesn't trust the certificate",
      helpAndroid: "① Android / in general: open this page in a private window, choose \"Proceed\" at the \"Not secure\" warning, then enter the pairing code.",
      helpIos: "② iOS Safari: open this page in a private window, tap \"Show Details → visit this website\" at the \"Not secure\" notice, then enter the pairing code (no certificate install needed).",
      helpDownloadCert: "⬇ Download & install cert", helpCopyLink: "⧉ Copy link", helpCopied: "Copied ✓", copy: "Copy", copied: "Copied ✓"
    },
    "ja": {
      title: "青禾智语输入法 リモート入力", brandTitle: "青禾智语输入法 リモート入力", brandSub: "スマホで録音して、パソコンにリアルタイム入力",
      pinFieldLabel: "ペアリングコード（パソコンに表示された 6 桁）", btnConnect: "接続", btnConnecting: "接続中…",
      modeToggle: "タップ", insertLabel: "PC に入力", modeHold: "長押し", offlineTitle: "切断されました",
      offlineSub: "パソコンとの接続が切れました。", btnReconnect: "再接続",
      tipToggle: "大きなボタンをタップして録音を開始し、もう一度タップで終了して認識します。",
      tipHold: "大きなボタンを押している間話し、離すと終了して認識します。",
      labelToggleIdle: "タップで開始", labelToggleRec: "タップで終了", labelHoldIdle: "押して話す", labelHoldRec: "離して終了",
      ready: "準備完了", preparingMic: "マイクを準備中…", statusRecording: "🎤 録音中", statusTranscribing: "🔄 認識中",
      statusPolishing: "✨ 整形中", statusDone: "✅ {n}文字を入力しました", cancelled: "キャンセルしました", connLost: "接続が切れています",
      errPinFormat: "6 桁のペアリングコードを入力してください。", errPinWrong: "ペアリングコードが違います。もう一度お試しください。",
      errPinLocked: "ペアリングがロックされました。パソコンでコードを再生成してください。",
      errConnFail: "接続に失敗しました。スマホがパソコンの証明書を信頼していない可能性があります。信頼してから再試行してください。",
      errConnCreate: "接続できません。ネットワークを確認してください。",
      errConnTimeout: "接続がタイムアウトしました。スマホが証明書を信頼していない可能性があります。下の手順で信頼してから再試行してください。",
      busy: "パソコンがビジー状態です：{reason}", busyDefault: "お待ちください",
      micDenied: "❌ マイクの権限が拒否されました。ブラウザの設定で許可してください。", micNotFound: "❌ 使用できるマイクがありません。",
      micBusy: "❌ マイクが他のアプリで使用中です。", micTimeout: "❌ マイクの準備がタイムアウトしました。もう一度お試しください。",
      micUnknown: "❌ 録音を開始できませんでした{name}。", errGeneric: "エラーが発生しました",
      helpTitle: "接続できない？スマホが証明書を信頼していない可能性があります",
      helpAndroid: "① Android / 一般：このページをプライベートモードで開き、「安全ではありません」の警告で「続行」を選んでから、ペアリングコードを入力します。",
      helpIos: "② iOS Safari：プライベートモードで開き、「安全ではありません」の表示で「詳細を表示 → このWebサイトを閲覧」をタップしてから、ペアリングコードを入力します（証明書のインストールは不要）。",
      helpDownloadCert: "⬇ 証明書をダウンロードしてインストール", helpCopyLink: "⧉ リンクをコピー", helpCopied: "コピーしました ✓", copy: "コピー", copied: "コピーしました ✓"
    },
    "ko": {
      title: "青禾智语输入法 원격 입력", brandTitle: "青禾智语输入法 원격 입력", brandSub: "휴대폰으로 녹음하고 컴퓨터에 실시간으로 입력",
      pinFieldLabel: "페어링 코드 (컴퓨터에 표시된 6자리)", btnConnect: "연결", btnConnecting: "연결 중…",
      modeToggle: "탭", insertLabel: "PC에 입력", modeHold: "길게 누르기", offlineTitle: "연결이 끊겼습니다",
      offlineSub: "컴퓨터와의 연결이 끊어졌습니다.", btnReconnect: "다시 연결",
      tipToggle: "큰 버튼을 탭하여 녹음을 시작하고, 다시 탭하면 종료 후 인식합니다.",
      tipHold: "큰 버튼을 누른 채로 말하고, 손을 떼면 종료 후 인식합니다.",
      labelToggleIdle: "탭하여 시작", labelToggleRec: "탭하여 종료", labelHoldIdle: "눌러서 말하기", labelHoldRec: "떼면 종료",
      ready: "준비 완료", preparingMic: "마이크 준비 중…", statusRecording: "🎤 녹음 중", statusTranscribing: "🔄 인식 중",
      statusPolishing: "✨ 다듬는 중", statusDone: "✅ {n}자 입력함", cancelled: "취소됨", connLost: "연결이 끊겼습니다",
      errPinFormat: "6자리 페어링 코드를 입력하세요.", errPinWrong: "페어링 코드가 틀렸습니다. 다시 시도하세요.",
      errPinLocked: "페어링이 잠겼습니다. 컴퓨터에서 코드를 다시 생성하세요.",
      errConnFail: "연결에 실패했습니다. 휴대폰이 컴퓨터 인증서를 신뢰하지 않는 경우가 많습니다. 인증서를 신뢰한 후 다시 시도하세요.",
      errConnCreate: "연결할 수 없습니다. 네트워크를 확인하세요.",
      errConnTimeout: "연결 시간이 초과되었습니다. 휴대폰이 인증서를 신뢰하지 않는 것 같습니다. 아래 안내에 따라 신뢰한 후 다시 시도하세요.",
      busy: "컴퓨터가 사용 중입니다: {reason}", busyDefault: "잠시 기다려 주세요",
      micDenied: "❌ 마이크 권한이 거부되었습니다. 브라우저 설정에서 허용하세요.", micNotFound: "❌ 사용할 수 있는 마이크가 없습니다.",
      micBusy: "❌ 다른 앱이 마이크를 사용 중입니다.", micTimeout: "❌ 마이크 준비 시간이 초과되었습니다. 다시 시도하세요.",
      micUnknown: "❌ 녹음을 시작할 수 없습니다{name}.", errGeneric: "오류가 발생했습니다",
      helpTitle: "연결이 안 되나요? 휴대폰이 인증서를 신뢰하지 않는 경우가 많습니다",
      helpAndroid: "① Android / 일반: 브라우저의 시크릿 모드로 이 페이지를 열고 \"안전하지 않음\" 경고에서 \"계속\"을 선택한 뒤 페어링 코드를 입력하세요.",
      helpIos: "② iOS Safari: 시크릿 모드로 열고 \"안전하지 않음\" 안내에서 \"세부사항 보기 → 이 웹사이트 방문\"을 누른 뒤 페어링 코드를 입력하세요(인증서 설치 불필요).",
      helpDownloadCert: "⬇ 인증서 다운로드 및 설치", helpCopyLink: "⧉ 링크 복사", helpCopied: "복사됨 ✓", copy: "복사", copied: "복사됨 ✓"
    }
  };
  var LANGS = ["zh-CN", "zh-TW", "en", "ja", "ko"];

  function pickLang() {
    var given = typeof window.__WL_LANG__ === "string" ? window.__WL_LANG__.trim() : "";
    if (LANGS.indexOf(given) >= 0) return given;
    var nav = String(navigator.language || "").toLowerCase();
    if (nav.indexOf("zh") === 0) {
      return /hant|tw|hk|mo/.test(nav) ? "zh-TW" : "zh-CN";
    }
    if (nav.indexOf("ja") === 0) return "ja";
    if (nav.indexOf("ko") === 0) return "ko";
    if (nav.indexOf("en") === 0) return "en";
    return "zh-CN";
  }
  var LANG = pickLang();
  function t(key, values) {
    var text = (TEXTS[LANG] && TEXTS[LANG][key]) || TEXTS["zh-CN"][key] || "";
    return text.replace(/\{(\w+)\}/g, function (_, name) {
      return values && values[name] !== undefined && values[name] !== null ? String(values[name]) : "";
    });
  }
  function withoutIcon(text) {
    var m = /^\S+\s+/.exec(text);
    return m ? text.slice(m[0].length) : text;
  }

  // ---- storage (a refused storage counts as empty) --------------------------------------------------------------
  function readLocal(key) { try { return window.localStorage.getItem(key); } catch (e) { return null; } }
  function writeLocal(key, value) { try { window.localStorage.setItem(key, value); } catch (e) {} }
  function removeLocal(key) { try { window.localStorage.removeItem(key); } catch (e) {} }
  function isPin(value) { return typeof value === "string" && /^[0-9]{6}$/.test(value); }

  // ---- elements ---------------------------------------------------------------------------------------------
  function $(id) { return document.getElementById(id); }
  var el = {};

  // ---- page state -------------------------------------------------------------------------------------------
  var ws = null, authed = false, recording = false, startSent = false, busy = false;
  var mode = readLocal("wl_remote_mode") === "hold" ? "hold" : "toggle";
  var lastPin = "";
  var timers = { ready: 0, busy: 0, work: 0, watchdog: 0 };
  var holdListeners = false;
  var lastLevelAt = 0;

  function clearTimer(name) { if (timers[name]) { clearTimeout(timers[name]); timers[name] = 0; } }
  function armTimer(name, ms, fn) { clearTimer(name); timers[name] = setTimeout(function () { timers[name] = 0; fn(); }, ms); }

  // ---- audio capture -----------------------------------------------------------------------------------------
  var TARGET_SR = 16000;
  var audio = { ctx: null, stream: null, source: null, worklet: null, processor: null, gain: null, moduleUrl: null,
                generation: 0, phase: 0, prev: 0, hasPrev: false };

  // The conversion, shared by the worklet (as text) and the fallback: linear interpolation at 16 kHz, positions
  // continuing across blocks; 16-bit little-endian output.
  function convertBlock(state, input, ratio) {
    var n = input.length;
    var out = new DataView(new ArrayBuffer((Math.ceil((n + 1) / ratio) + 2) * 2));
    var count = 0;
    for (;;) {
      var i = Math.floor(state.phase);
      var frac = state.phase - i;
      if (i + 1 >= n) break;
      if (i < 0 && !state.hasPrev) { state.phase += ratio; continue; }
      var a = i < 0 ? state.prev : input[i];
      var b = i < 0 ? input[0] : input[i + 1];
      var s = a + (b - a) * frac;
      if (s > 1) s = 1; else if (s < -1) s = -1;
      out.setInt16(count * 2, (s * 32767) | 0, true);
      count++;
      state.phase += ratio;
    }
    state.phase -= n;
    if (n > 0) { state.prev = input[n - 1]; state.hasPrev = true; }
    return out.buffer.slice(0, count * 2);
  }

  var WORKLET_SOURCE =
    "var convertBlock = " + convertBlock.toString() + ";\n" +
    "class WlPcmWorklet extends AudioWorkletProcessor {\n" +
    "  constructor(options) {\n" +
    "    super();\n" +
    "    var o = (options && options.processorOptions) || {};\n" +
    "    this.inSr = o.inSr || sampleRate; this.targetSr = o.targetSr || 16000;\n" +
    "    this.state = { phase: 0, prev: 0, hasPrev: false };\n" +
    "  }\n" +
    "  process(inputs) {\n" +
    "    var input = inputs[0] && inputs[0][0];\n" +
    "    if (input && input.length) {\n" +
    "      var buf = convertBlock(this.state, input, this.inSr / this.targetSr);\n" +
    "      if (buf.byteLength > 0) this.port.postMessage(buf, [buf]);\n" +
    "    }\n" +
    "    return true;\n" +
    "  }\n" +
    "}\n" +
    "registerProcessor('wl-pcm-worklet', WlPcmWorklet);\n";

  function stopCapture() {
    try { if (audio.worklet) { audio.worklet.port.onmessage = null; audio.worklet.disconnect(); } } catch (e) {}
    audio.worklet = null;
    try { if (audio.processor) { audio.processor.onaudioprocess = null; audio.processor.disconnect(); } } catch (e) {}
    try { if (audio.gain) audio.gain.disconnect(); } catch (e) {}
    audio.processor = null; audio.gain = null;
    try { if (audio.source) audio.source.disconnect(); } catch (e) {}
    audio.source = null;
    audio.phase = 0; audio.prev = 0; audio.hasPrev = false;
  }
  function stopStream() {
    if (audio.stream) {
      try { audio.stream.getTracks().forEach(function (tr) { try { tr.stop(); } catch (e) {} }); } catch (e) {}
    }
    audio.stream = null;
  }
  function releaseAll() {
    audio.generation++;
    stopCapture();
    stopStream();
    try { if (audio.ctx && audio.ctx.state === "running") audio.ctx.suspend(); } catch (e) {}
  }
  function resetAudio() {
    audio.generation++;
    stopCapture();
    stopStream();
    try { if (audio.ctx) audio.ctx.close(); } catch (e) {}
    audio.ctx = null;
  }

  function buildChain(inSr) {
    var ctx = audio.ctx;
    function fallback() {
      var proc = ctx.createScriptProcessor(4096, 1, 1);
      var gain = ctx.createGain();
      gain.gain.value = 0;
      audio.phase = 0; audio.prev = 0; audio.hasPrev = false;
      proc.onaudioprocess = function (ev) {
        if (!recording) return;
        var buf = convertBlock(audio, ev.inputBuffer.getChannelData(0), inSr / TARGET_SR);
        if (buf.byteLength > 0) onFrame(buf);
      };
      audio.source.connect(proc);
      proc.connect(gain);
      gain.connect(ctx.destination);
      audio.processor = proc; audio.gain = gain;
    }
    if (!ctx.audioWorklet || typeof AudioWorkletNode === "undefined") { fallback(); return Promise.resolve(); }
    if (!audio.moduleUrl) audio.moduleUrl = URL.createObjectURL(new Blob([WORKLET_SOURCE], { type: "application/javascript" }));
    return ctx.audioWorklet.addModule(audio.moduleUrl).then(function () {
      if (!audio.source) return;
      var node = new AudioWorkletNode(ctx, "wl-pcm-worklet", {
        numberOfInputs: 1, numberOfOutputs: 0, channelCount: 1,
        processorOptions: { inSr: inSr, targetSr: TARGET_SR }
      });
      node.port.onmessage = function (ev) { if (ev.data && ev.data.byteLength) onFrame(ev.data); };
      audio.source.connect(node);
      audio.worklet = node;
    }).catch(function () { if (audio.source) fallback(); });
  }

  // Runs its first steps synchronously in the user's gesture.
  function prepareAudio() {
    var AC = window.AudioContext || window.webkitAudioContext;
    if (!AC || !navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
      var err = new Error("no capture"); err.name = "Error";
      return Promise.reject(err);
    }
    if (!audio.ctx) audio.ctx = new AC();
    if (audio.ctx.state !== "running") { try { audio.ctx.resume().catch(function () {}); } catch (e) {} }
    var streamReady;
    if (audio.stream) {
      streamReady = Promise.resolve();
    } else {
      var generation = audio.generation;
      streamReady = navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true }, video: false
      }).then(function (stream) {
        if (generation !== audio.generation) {
          stream.getTracks().forEach(function (tr) { try { tr.stop(); } catch (e) {} });
          return;
        }
        audio.stream = stream;
      });
    }
    return streamReady.then(function () {
      if (audio.source || !audio.ctx || !audio.stream) return;
      audio.source = audio.ctx.createMediaStreamSource(audio.stream);
      return buildChain(audio.ctx.sampleRate || 48000);
    });
  }

  // ---- sending -----------------------------------------------------------------------------------------------
  function sendText(obj) {
    if (!ws || ws.readyState !== 1) return;
    try { ws.send(JSON.stringify(obj)); } catch (e) {}
  }
  function onFrame(buffer) {
    if (!recording || !ws || ws.readyState !== 1 || !buffer.byteLength) return;
    try { ws.send(buffer); } catch (e) { return; }
    var now = Date.now();
    if (now - lastLevelAt < 50) return;
    lastLevelAt = now;
    var view = new DataView(buffer), n = buffer.byteLength >> 1, sum = 0;
    for (var i = 0; i < n; i++) { var v = view.getInt16(i * 2, true); sum += v * v; }
    setLevel(Math.min(1, Math.sqrt(sum / Math.max(1, n)) / 32768 * 3.5));
  }

  // ---- display -----------------------------------------------------------------------------------------------
  function showScreen(id) {
    ["screen-pin", "screen-rec", "screen-offline"].forEach(function (s) { $(s).classList.toggle("active", s === id); });
  }
  function setStatus(text, colour) {
    el.statusIcon.hidden = true;
    el.statusDots.hidden = true;
    el.statusBar.classList.remove("error", "done", "work");
    el.statusText.textContent = text;
    if (colour) el.statusBar.classList.add(colour);
  }
  function setLevel(value) {
    el.levelBar.style.width = (Math.max(0, Math.min(1, value)) * 100).toFixed(1) + "%";
  }
  function pinError(text) { el.pinError.textContent = text || ""; el.pinError.hidden = !text; }
  function restoreConnect() { el.btnConnect.disabled = false; el.btnConnect.textContent = t("btnConnect"); }
  function refreshRecord() {
    el.btnRecord.classList.toggle("recording", recording);
    el.btnRecord.classList.toggle("busy", busy && !recording);
    el.btnRecord.classList.toggle("hold", mode === "hold");
    el.levelTrack.classList.toggle("live", recording);
    el.recordLabel.textContent = mode === "hold" ? t(recording ? "labelHoldRec" : "labelHoldIdle")
                                                 : t(recording ? "labelToggleRec" : "labelToggleIdle");
  }
  function refreshMode() {
    Array.prototype.forEach.call(document.querySelectorAll(".mode-btn"), function (b) {
      b.classList.toggle("active", b.getAttribute("data-mode") === mode);
    });
    el.recTip.textContent = t(mode === "hold" ? "tipHold" : "tipToggle");
    refreshRecord();
  }
  function showResult(text) {
    if (text) { el.resultText.textContent = text; el.resultWrap.hidden = false; }
    else { el.resultText.textContent = ""; el.resultWrap.hidden = true; }
  }
  function applyTexts() {
    document.title = t("title");
    Array.prototype.forEach.call(document.querySelectorAll("[data-i18n]"), function (node) {
      node.textContent = t(node.getAttribute("data-i18n"));
    });
  }
  function armReady() {
    armTimer("ready", 2500, function () { if (authed && !recording) setStatus(t("ready")); });
  }
  function armWork() {
    armTimer("work", 30000, function () {
      if (authed && !recording) { setStatus("❌ " + t("errGeneric"), "error"); setLevel(0); armReady(); }
    });
  }

  // ---- connection --------------------------------------------------------------------------------------------
  function closeSilently() {
    if (!ws) return;
    var old = ws;
    ws = null;
    old.onopen = old.onclose = old.onerror = old.onmessage = null;
    try { old.close(); } catch (e) {}
  }

  function connect(pin) {
    lastPin = pin;
    closeSilently();
    authed = false; busy = false;
    var socket;
    try {
      socket = new WebSocket("wss://" + location.host + "/ws");
    } catch (e) {
      pinError(t("errConnCreate"));
      restoreConnect();
      return;
    }
    ws = socket;
    socket.binaryType = "arraybuffer";
    armTimer("watchdog", 12000, function () {
      if (authed) return;
      closeSilently();
      showScreen("screen-pin");
      pinError(t("errConnTimeout"));
      restoreConnect();
    });
    socket.onopen = function () { sendText({ type: "hello", pin: pin, prefer: mode }); };
    socket.onerror = function () {};
    socket.onclose = function () {
      if (ws !== socket) return;
      ws = null;
      clearTimer("watchdog");
      var wasAuthed = authed;
      authed = false; recording = false; startSent = false;
      releaseAll();
      if (wasAuthed) {
        el.offlineReason.textContent = t("offlineSub");
        showScreen("screen-offline");
      } else {
        showScreen("screen-pin");
        pinError(t("errConnFail"));
      }
      restoreConnect();
      refreshRecord();
    };
    socket.onmessage = function (ev) {
      if (typeof ev.data !== "string") return;
      var msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (!msg || typeof msg.type !== "string") return;
      onMessage(msg);
    };
  }

  function onMessage(msg) {
    switch (msg.type) {
      case "auth":
        if (msg.ok === true) {
          authed = true; busy = false;
          clearTimer("watchdog");
          if (isPin(lastPin)) writeLocal("wl_remote_pin", lastPin);
          pinError("");
          showScreen("screen-rec");
          refreshMode();
          setStatus(t("ready"));
          setLevel(0);
          sendText({ type: "set_insert", value: el.insertSwitch.checked });
        } else {
          authed = false;
          removeLocal("wl_remote_pin");
          closeSilently();
          clearTimer("watchdog");
          showScreen("screen-pin");
          pinError(t(msg.reason === "locked" ? "errPinLocked" : "errPinWrong"));
          restoreConnect();
        }
        return;
      case "status":
        if (timers.busy) { clearTimer("busy"); busy = false; refreshRecord(); }
        switch (msg.kind) {
          case "recording": setStatus(withoutIcon(t("statusRecording")), "work"); break;
          case "transcribing":
            setStatus(withoutIcon(t("statusTranscribing")), "work"); el.statusDots.hidden = false; armWork(); break;
          case "polishing": setStatus(t("statusPolishing"), "work"); armWork(); break;
          case "done":
            clearTimer("work");
            setStatus(withoutIcon(t("statusDone", { n: typeof msg.insertedChars === "number" ? msg.insertedChars : 0 })), "done");
            el.statusIcon.hidden = false;
            setLevel(0);
            armReady();
            break;
          case "error":
            clearTimer("work");
            setStatus("❌ " + (typeof msg.message === "string" && msg.message ? msg.message : t("errGeneric")), "error");
            setLevel(0);
            break;
          default:
            if (typeof msg.message === "string" && msg.message) setStatus(msg.message);
        }
        return;
      case "level":
        if (typeof msg.value === "number" && !isNaN(msg.value)) setLevel(msg.value);
        return;
      case "busy":
        busy = true; recording = false; startSent = false;
        stopCapture();
        refreshRecord();
        setStatus(t("busy", { reason: typeof msg.reason === "string" && msg.reason ? msg.reason : t("busyDefault") }), "error");
        armTimer("busy", 1500, function () { busy = false; refreshRecord(); if (!recording) setStatus(t("ready")); });
        return;
      case "result":
        showResult(typeof msg.text === "string" ? msg.text : "");
        return;
    }
  }

  function runConnect() {
    var digits = el.pinInput.value.replace(/[^0-9]/g, "");
    if (digits.length !== 6) { pinError(t("errPinFormat")); return; }
    pinError("");
    el.btnConnect.disabled = true;
    el.btnConnect.textContent = t("btnConnecting");
    connect(digits);
  }

  // ---- recording ---------------------------------------------------------------------------------------------
  function micErrorText(err) {
    var name = err && err.name;
    if (name === "NotAllowedError" || name === "SecurityError") return t("micDenied");
    if (name === "NotFoundError" || name === "OverconstrainedError") return t("micNotFound");
    if (name === "NotReadableError") return t("micBusy");
    return t("micUnknown", { name: name ? "(" + name + ")" : "" });
  }

  function startRecording() {
    if (recording) return;
    if (!ws || ws.readyState !== 1) { setStatus(t("connLost"), "error"); return; }
    recording = true; startSent = false;
    clearTimer("ready"); clearTimer("work");
    refreshRecord();
    setStatus(t("preparingMic"), "work");
    showResult("");
    var timedOut = false, limit;
    var preparing = prepareAudio();
    var deadline = new Promise(function (_, reject) {
      limit = setTimeout(function () { timedOut = true; reject(new Error("timeout")); }, 10000);
    });
    Promise.race([preparing, deadline]).then(function () {
      clearTimeout(limit);
      if (!recording) { stopCapture(); return; }
      sendText({ type: "start" });
      startSent = true;
      setStatus(withoutIcon(t("statusRecording")), "work");
    }, function (err) {
      clearTimeout(limit);
      recording = false;
      if (timedOut) resetAudio(); else stopCapture();
      refreshRecord();
      setStatus(timedOut ? t("micTimeout") : micErrorText(err), "error");
    });
  }

  function removeHoldListeners() {
    if (!holdListeners) return;
    holdListeners = false;
    window.removeEventListener("pointerup", onHoldEnd, true);
    window.removeEventListener("pointercancel", onHoldEnd, true);
  }
  function onHoldEnd() {
    if (recording) stopRecording(); else removeHoldListeners();
  }

  function stopRecording() {
    removeHoldListeners();
    if (!recording) return;
    clearTimer("ready");
    recording = false;
    refreshRecord();
    stopCapture();
    if (!startSent) { setStatus(t("ready")); setLevel(0); return; }
    startSent = false;
    sendText({ type: "stop" });
    setStatus(withoutIcon(t("statusTranscribing")), "work");
    el.statusDots.hidden = false;
    setLevel(0);
    armWork();
  }

  function cancelRecording() {
    removeHoldListeners();
    if (!recording) { stopCapture(); return; }
    clearTimer("ready"); clearTimer("work");
    recording = false;
    refreshRecord();
    stopCapture();
    if (startSent) sendText({ type: "cancel" });
    startSent = false;
    setStatus(t("cancelled"));
    setLevel(0);
  }

  // ---- copy --------------------------------------------------------------------------------------------------
  function copyText(text) {
    function fallback() {
      try {
        var area = document.createElement("textarea");
        area.value = text;
        area.setAttribute("readonly", "");
        area.style.position = "fixed"; area.style.opacity = "0";
        document.body.appendChild(area);
        area.select();
        var ok = document.execCommand("copy");
        document.body.removeChild(area);
        return ok ? Promise.resolve() : Promise.reject(new Error("copy"));
      } catch (e) { return Promise.reject(e); }
    }
    if (navigator.clipboard && navigator.clipboard.writeText)
      return navigator.clipboard.writeText(text).catch(fallback);
    return fallback();
  }

  // ---- start-up ----------------------------------------------------------------------------------------------
  function start() {
    try {
      if (window.sessionStorage.getItem("wl_reloaded_once") !== "1") {
        window.sessionStorage.setItem("wl_reloaded_once", "1");
        if (window.sessionStorage.getItem("wl_reloaded_once") === "1") { location.reload(); return; }
      }
    } catch (e) {}

    el = {
      pinInput: $("pin-input"), pinError: $("pin-error"), btnConnect: $("btn-connect"), btnRecord: $("btn-record"),
      recordLabel: $("record-label"), levelBar: $("level-bar"), levelTrack: document.querySelector(".level-track"),
      statusBar: $("status-bar"), statusIcon: $("status-icon"), statusDots: $("status-dots"), statusText: $("status-text"),
      resultWrap: $("result-wrap"), resultText: $("result-text"), resultCopy: $("result-copy"), recTip: $("rec-tip"),
      insertSwitch: $("insert-switch"), offlineReason: $("offline-reason"), btnReconnect: $("btn-reconnect"),
      copyCertLink: $("copy-cert-link")
    };

    applyTexts();
    refreshMode();
    el.insertSwitch.checked = readLocal("wl_remote_insert") !== "0";

    el.pinInput.addEventListener("input", function () {
      el.pinInput.value = el.pinInput.value.replace(/[^0-9]/g, "").slice(0, 6);
      pinError("");
    });
    el.pinInput.addEventListener("keydown", function (ev) { if (ev.key === "Enter") runConnect(); });
    el.btnConnect.addEventListener("click", runConnect);
    el.btnRecord.addEventListener("click", function () {
      if (mode !== "toggle" || !authed || busy) return;
      if (recording) stopRecording(); else startRecording();
    });
    el.btnRecord.addEventListener("pointerdown", function (ev) {
      if (mode !== "hold" || !authed || busy) return;
      ev.preventDefault();
      if (!holdListeners) {
        holdListeners = true;
        window.addEventListener("pointerup", onHoldEnd, true);
        window.addEventListener("pointercancel", onHoldEnd, true);
      }
      if (!recording) startRecording();
    });
    Array.prototype.forEach.call(document.querySelectorAll(".mode-btn"), function (b) {
      b.addEventListener("click", function () {
        var next = b.getAttribute("data-mode") === "hold" ? "hold" : "toggle";
        if (next === mode) return;
        cancelRecording();
        mode = next;
        writeLocal("wl_remote_mode", mode);
        refreshMode();
      });
    });
    el.insertSwitch.addEventListener("change", function () {
      writeLocal("wl_remote_insert", el.insertSwitch.checked ? "1" : "0");
      sendText({ type: "set_insert", value: el.insertSwitch.checked });
    });
    el.resultCopy.addEventListener("click", function () {
      var text = el.resultText.textContent;
      if (!text) return;
      copyText(text).then(function () {
        el.resultCopy.textContent = t("copied");
        el.resultCopy.classList.add("copied");
        setTimeout(function () { el.resultCopy.textContent = t("copy"); el.resultCopy.classList.remove("copied"); }, 1500);
      }, function () {});
    });
    el.copyCertLink.addEventListener("click", function () {
      copyText(location.origin + "/cert.cer").then(function () {
        el.copyCertLink.textContent = t("helpCopied");
        setTimeout(function () { el.copyCertLink.textContent = t("helpCopyLink"); }, 1500);
      }, function () {});
    });
    el.btnReconnect.addEventListener("click", function () {
      showScreen("screen-pin");
      pinError("");
      restoreConnect();
      var pin = lastPin || readLocal("wl_remote_pin");
      if (isPin(pin)) { el.pinInput.value = pin; runConnect(); }
    });
    document.addEventListener("visibilitychange", function () { if (document.hidden) cancelRecording(); });

    showScreen("screen-pin");
    pinError("");
    var stored = readLocal("wl_remote_pin");
    if (isPin(stored)) {
      el.pinInput.value = stored;
      runConnect();
    } else {
      setTimeout(function () { try { el.pinInput.focus(); } catch (e) {} }, 200);
    }
  }

  // Exposed for the conversion tests.
  window.__wlConvertBlock = convertBlock;
  start();
})();
