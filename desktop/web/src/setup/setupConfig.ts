// Addresses the set-up screens link to; configuration values of this build.
import { readBuildSetting } from '../shell/buildSettings';

export const DOCS_URL = `${readBuildSetting('VITE_DOCS_URL', 'https://docs.varnex.example')}/varnex-compute-environments`;
export const SUPPORT_EMAIL = readBuildSetting('VITE_SUPPORT_EMAIL', 'support@varnex.example');
