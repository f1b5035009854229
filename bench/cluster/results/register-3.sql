3000	INSERT INTO krv_accounts (key, name, rec) VALUES ($1, $2, $3) RETURNING row
6	SELECT node_id::int8, epoch::int8, host, port_plain::int8, port_tls::int8, port_web::int8, port_webtls::int8, 
6	UPDATE krv_nodes SET heartbeat = now(), online = $3::int4 WHERE node_id = $1::int4 AND epoch = $2::int4 RETURN
