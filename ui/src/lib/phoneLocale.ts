// The phone page's language. The program holds it in memory only, so the pages keep the choice in their own storage
// and send it at every load: after a reload or a restart the phone page speaks the language the view shows.
import { setRemoteLocale } from './commands';
import { readPhoneLocale, writePhoneLocale, type PhoneLocale } from './storage';

export const PHONE_LOCALE_NOT_KEPT = '手机页面语言没能保存：本机页面存储不可用，请重启软件后再试。';

/** Tells the program the kept language (zh-CN while none is kept). */
export async function sendKeptPhoneLocale(): Promise<void> {
  await setRemoteLocale({ locale: readPhoneLocale() });
}

/** Keeps a new choice, then tells the program; when either fails, the choice kept before stays. */
export async function choosePhoneLocale(next: PhoneLocale): Promise<void> {
  const before = readPhoneLocale();
  if (!writePhoneLocale(next)) throw new Error(PHONE_LOCALE_NOT_KEPT);
  try {
    await setRemoteLocale({ locale: next });
  } catch (err) {
    writePhoneLocale(before);
    throw err;
  }
}
