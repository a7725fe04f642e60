// In-memory storage for the test provider's models (grants, tokens, sessions, interactions).
// One store for the whole process, so that a provider instance rebuilt with new signing keys
// keeps every grant, session and token; it also lets the test controls revoke every grant.
// Entries expire at the time the provider asks for; nothing is evicted otherwise.

const entries = new Map(); // "Model:id" -> { payload, expiresAt }
const grantMembers = new Map(); // grantId -> Set of "Model:id"
const sessionUids = new Map(); // session uid -> session id
const userCodes = new Map(); // device user code -> device code id

// Models whose entries belong to a grant and leave with it.
const kGrantable = new Set([
  'AccessToken', 'AuthorizationCode', 'RefreshToken', 'DeviceCode',
  'BackchannelAuthenticationRequest', 'PreAuthorizedCode',
]);

function live(key) {
  const entry = entries.get(key);
  if (!entry) return undefined;
  if (entry.expiresAt !== undefined && entry.expiresAt <= Date.now()) {
    remove(key);
    return undefined;
  }
  return entry;
}

function remove(key) {
  const entry = entries.get(key);
  if (!entry) return;
  entries.delete(key);
  const { payload } = entry;
  if (payload.grantId) grantMembers.get(payload.grantId)?.delete(key);
  const id = key.slice(key.indexOf(':') + 1);
  if (payload.uid && sessionUids.get(payload.uid) === id) sessionUids.delete(payload.uid);
  if (payload.userCode && userCodes.get(payload.userCode) === id) userCodes.delete(payload.userCode);
}

function removeGrantMembers(grantId) {
  for (const key of grantMembers.get(grantId) ?? []) remove(key);
  grantMembers.delete(grantId);
}

export class MemoryStore {
  constructor(model) {
    this.model = model;
  }

  key(id) {
    return `${this.model}:${id}`;
  }

  async upsert(id, payload, expiresIn) {
    const key = this.key(id);
    remove(key);
    const expiresAt = typeof expiresIn === 'number' ? Date.now() + expiresIn * 1000 : undefined;
    entries.set(key, { payload: structuredClone(payload), expiresAt });
    if (kGrantable.has(this.model) && payload.grantId) {
      if (!grantMembers.has(payload.grantId)) grantMembers.set(payload.grantId, new Set());
      grantMembers.get(payload.grantId).add(key);
    }
    if (this.model === 'Session' && payload.uid) sessionUids.set(payload.uid, id);
    if (payload.userCode) userCodes.set(payload.userCode, id);
  }

  async find(id) {
    const entry = live(this.key(id));
    return entry ? structuredClone(entry.payload) : undefined;
  }

  async findByUid(uid) {
    const id = sessionUids.get(uid);
    return id === undefined ? undefined : this.find(id);
  }

  async findByUserCode(userCode) {
    const id = userCodes.get(userCode);
    return id === undefined ? undefined : this.find(id);
  }

  async consume(id) {
    const entry = live(this.key(id));
    if (entry) entry.payload.consumed = Math.floor(Date.now() / 1000);
  }

  async destroy(id) {
    remove(this.key(id));
  }

  async revokeByGrantId(grantId) {
    removeGrantMembers(grantId);
  }
}

// Revokes every grant with its tokens and codes, and ends every session. Returns the number
// of grants revoked.
export function revokeAllGrants() {
  let revoked = 0;
  for (const key of [...entries.keys()]) {
    if (key.startsWith('Grant:')) {
      const grantId = key.slice('Grant:'.length);
      removeGrantMembers(grantId);
      remove(key);
      revoked += 1;
    } else if (key.startsWith('Session:')) {
      remove(key);
    }
  }
  // Tokens of grants that were never saved as a Grant entry still name their grant.
  for (const grantId of [...grantMembers.keys()]) removeGrantMembers(grantId);
  return revoked;
}
