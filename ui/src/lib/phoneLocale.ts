// The phone page's language is one of the program's settings (remoteInputLocale). Earlier pages kept it in their
// own storage and sent it at every load; such a choice is handed to the program once and then forgotten.
import { getSettings, setRemoteLocale } from './commands';
import { forgetPagePhoneLocale, readPagePhoneLocale } from './storage';

/** Hands a language kept by earlier pages to the program, unless the program already keeps another choice. */
export async function carryOverPagePhoneLocale(): Promise<void> {
  const kept = readPagePhoneLocale();
  if (!kept) return;
  const prefs = (await getSettings()) as { remoteInputLocale?: string } | null;
  const stored = prefs?.remoteInputLocale;
  if (!stored || stored === 'zh-CN') await setRemoteLocale({ locale: kept });
  forgetPagePhoneLocale();
}
