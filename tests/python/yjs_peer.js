// Reference Yjs documents for the Python tests, driven over stdin and stdout:
// one JSON request a line, one JSON answer a line (tests/python/yjs_node.py).
// Each document has an UndoManager over "xlsx:sheets" that tracks its own
// writes, as a JS client's editor would; updates from elsewhere come in
// under the origin "remote", which it does not track.
// Values cross in JSON with BigInt as {"$big": "digits"} and the numbers
// JSON lacks as {"$num": "-0" | "NaN" | "Infinity" | "-Infinity"}.
const readline = require('readline')
const Y = require('yjs')

const docs = new Map()

const fromJson = value => {
  if (Array.isArray(value)) return value.map(fromJson)
  if (value !== null && typeof value === 'object') {
    if ('$big' in value) return BigInt(value.$big)
    if ('$num' in value) return Number(value.$num)
    const out = {}
    for (const [key, member] of Object.entries(value)) out[key] = fromJson(member)
    return out
  }
  return value
}

const toJson = value => {
  if (typeof value === 'bigint') return { $big: value.toString() }
  if (typeof value === 'number' && (Object.is(value, -0) || !Number.isFinite(value))) {
    return { $num: Object.is(value, -0) ? '-0' : String(value) }
  }
  if (value instanceof Y.AbstractType) return toJson(value.toJSON())
  if (value instanceof Uint8Array) return { $bytes: Array.from(value) }
  if (Array.isArray(value)) return value.map(toJson)
  if (value !== null && typeof value === 'object') {
    const out = {}
    for (const [key, member] of Object.entries(value)) out[key] = toJson(member)
    return out
  }
  return value === undefined ? null : value
}

const b64 = bytes => Buffer.from(bytes).toString('base64')
const bytesOf = text => new Uint8Array(Buffer.from(text, 'base64'))

// The updates a step emits, merged into one (null for none).
const captured = (doc, step) => {
  const updates = []
  const listen = update => updates.push(update)
  doc.on('update', listen)
  try {
    step()
  } finally {
    doc.off('update', listen)
  }
  return updates.length === 0 ? null : b64(Y.mergeUpdates(updates))
}

const sheetMap = (doc, sheet, name) => {
  const sheetEntry = doc.getMap('xlsx:sheets').get(sheet)
  if (!(sheetEntry instanceof Y.Map)) throw new Error('no sheet ' + sheet)
  const map = sheetEntry.get(name)
  if (!(map instanceof Y.Map)) throw new Error('no map ' + name)
  return map
}

// Writes into the map `target` finds, in one transaction that the
// document's UndoManager records as one step; answers with its update.
const writeEntries = (entry, target, writes) => {
  const map = target(entry)
  const update = captured(entry.doc, () => entry.doc.transact(() => {
    for (const write of writes) {
      if (write.length === 1) map.delete(write[0])
      else map.set(write[0], fromJson(write[1]))
    }
  }))
  entry.undo.stopCapturing()
  return { update }
}

const handlers = {
  new ({ id, client }) {
    const doc = new Y.Doc()
    doc.clientID = client
    docs.set(id, { doc, undo: new Y.UndoManager(doc.getMap('xlsx:sheets'), { captureTimeout: 0 }) })
    return {}
  },
  apply ({ id, update }) {
    const { doc } = docs.get(id)
    Y.applyUpdate(doc, bytesOf(update), 'remote')
    return {}
  },
  state ({ id, sv }) {
    const { doc } = docs.get(id)
    return { update: b64(Y.encodeStateAsUpdate(doc, sv ? bytesOf(sv) : undefined)) }
  },
  sv ({ id }) {
    return { sv: b64(Y.encodeStateVector(docs.get(id).doc)) }
  },
  // Writes entries of one map of a sheet in one transaction: writes is a
  // list of [key, value], or of [key] alone for a deletion.
  write ({ id, sheet, map, writes }) {
    return writeEntries(docs.get(id), entry => sheetMap(entry.doc, sheet, map), writes)
  },
  // The same for the map at path: a root's name, then keys of nested maps.
  set ({ id, path, writes }) {
    return writeEntries(docs.get(id), entry => path.slice(1).reduce((map, key) => {
      const nested = map.get(key)
      if (!(nested instanceof Y.Map)) throw new Error('no map at ' + key)
      return nested
    }, entry.doc.getMap(path[0])), writes)
  },
  // A sheet's name set, or a sheet added as an editor adds one: its key at
  // the end of the order and a map of the same members as the others'.
  sheet ({ id, sheet, name, add }) {
    const { doc, undo } = docs.get(id)
    const sheets = doc.getMap('xlsx:sheets')
    const update = captured(doc, () => doc.transact(() => {
      if (!add) {
        sheets.get(sheet).set('name', name)
        return
      }
      const entry = new Y.Map()
      sheets.set(sheet, entry)
      entry.set('name', name)
      for (const member of ['contents', 'styles', 'colWidths', 'rowHeights', 'merges', 'hyperlinks', 'charts']) {
        entry.set(member, new Y.Map())
      }
      entry.set('freezePane', null)
      doc.getArray('xlsx:sheet-order').push([sheet])
    }))
    undo.stopCapturing()
    return { update }
  },
  undo ({ id }) {
    const entry = docs.get(id)
    return { update: captured(entry.doc, () => entry.undo.undo()) }
  },
  redo ({ id }) {
    const entry = docs.get(id)
    return { update: captured(entry.doc, () => entry.undo.redo()) }
  },
  // The document as JSON: every root this layout has.
  read ({ id }) {
    const { doc } = docs.get(id)
    const out = {}
    for (const name of ['xlsx', 'xlsx:cell-formats', 'xlsx:sheets']) out[name] = toJson(doc.getMap(name))
    out['xlsx:sheet-order'] = toJson(doc.getArray('xlsx:sheet-order'))
    return out
  },
  // An update read by a fresh document, as JSON (nothing of it is kept).
  decode ({ update }) {
    const doc = new Y.Doc()
    Y.applyUpdate(doc, bytesOf(update))
    const out = {}
    for (const name of ['xlsx:cell-formats', 'xlsx:sheets']) out[name] = toJson(doc.getMap(name))
    return out
  },
  // Joins a y-websocket room as a JS client's editor does; answers once
  // the first sync with the server is done.
  connect ({ id, url, room }) {
    const { WebsocketProvider } = require('y-websocket')
    const entry = docs.get(id)
    entry.provider = new WebsocketProvider(url, room, entry.doc, { WebSocketPolyfill: require('ws') })
    return new Promise(resolve => {
      entry.provider.on('sync', synced => { if (synced) resolve({}) })
    })
  },
  names () {
    return { names: Array.from(docs.keys()) }
  },
  drop ({ id }) {
    const entry = docs.get(id)
    if (entry.provider) entry.provider.destroy()
    entry.undo.destroy()
    docs.delete(id)
    return {}
  }
}

// Requests are answered in order, one at a time, waiting for those that
// answer later (connect).
let queue = Promise.resolve()
const lines = readline.createInterface({ input: process.stdin })
lines.on('line', line => {
  queue = queue.then(async () => {
    let answer
    try {
      const request = JSON.parse(line)
      answer = await handlers[request.op](request)
    } catch (error) {
      answer = { error: String(error && error.message) }
    }
    process.stdout.write(JSON.stringify(answer) + '\n')
  })
})
// A provider's awareness keeps timers of its own: the end of the input
// ends the process.
lines.on('close', () => queue.then(() => process.exit(0)))
