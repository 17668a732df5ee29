// Which view a page renders and which platform look it takes, from its address and the user agent.

export type WindowView = 'main' | 'capsule' | 'qa' | 'lark-computer';
export type Platform = 'win' | 'mac' | 'linux' | 'android';

export function viewFromSearch(search: string): WindowView {
  const value = new URLSearchParams(search).get('window');
  return value === 'capsule' || value === 'qa' || value === 'lark-computer' ? value : 'main';
}

export function platformFromUserAgent(userAgent: string): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes('android')) return 'android';
  if (ua.includes('windows')) return 'win';
  if (ua.includes('mac os') || ua.includes('macintosh')) return 'mac';
  return 'linux';
}

export function platformFromAddress(search: string, userAgent: string): Platform {
  const forced = new URLSearchParams(search).get('os');
  if (forced === 'win' || forced === 'mac' || forced === 'linux' || forced === 'android') return forced;
  return platformFromUserAgent(userAgent);
}

/** The platform name the account service expects in X-Client-Platform. */
export function clientPlatform(userAgent: string): 'windows' | 'mac' | 'linux' | 'android' | 'ios' {
  const ua = userAgent.toLowerCase();
  if (ua.includes('iphone') || ua.includes('ipad')) return 'ios';
  if (ua.includes('android')) return 'android';
  if (ua.includes('windows')) return 'windows';
  if (ua.includes('mac os') || ua.includes('macintosh')) return 'mac';
  return 'linux';
}

/** The element at the top of the main window's content area that holds banners in the page flow. */
export const BANNER_SLOT_ID = 'wl-banner-slot';
