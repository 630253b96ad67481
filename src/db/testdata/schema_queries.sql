SELECT 'column', m.name, p.name, p.type, p."notnull", coalesce(p.dflt_value, ''), p.pk FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND m.name != '_fendra_migrations' ORDER BY m.name, p.cid;
SELECT 'index', m.name, il.name, il."unique", il.origin, (SELECT group_concat(name, ',') FROM (SELECT ii.name FROM pragma_index_info(il.name) ii ORDER BY ii.seqno)) FROM sqlite_master m JOIN pragma_index_list(m.name) il WHERE m.type = 'table' AND m.name != '_fendra_migrations' ORDER BY m.name, il.name;
SELECT 'foreign_key', m.name, f.id, f.seq, f."table", f."from", f."to", f.on_delete FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.id, f.seq;
SELECT 'autoincrement', name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%' ORDER BY name;
SELECT 'migration', version, description, success FROM _fendra_migrations ORDER BY version;
