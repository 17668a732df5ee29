// The configuration the program places into the page: the account service's base address.

export interface BootConfig {
  accountApiBase: string;
}

const BUILT_IN: BootConfig = { accountApiBase: '' };

export function readBootConfig(doc: Document | null = typeof document !== 'undefined' ? document : null): BootConfig {
  const el = doc?.getElementById('qm-boot-config');
  if (!el?.textContent) return BUILT_IN;
  try {
    const value = JSON.parse(el.textContent) as Partial<BootConfig>;
    return { accountApiBase: typeof value.accountApiBase === 'string' ? value.accountApiBase.replace(/\/+$/, '') : '' };
  } catch {
    return BUILT_IN;
  }
}
