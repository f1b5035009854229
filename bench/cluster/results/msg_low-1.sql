1200	UPDATE krv_accounts SET rec = $2 WHERE row = $1::int8
600	UPDATE krv_contact_lists SET key = $2, rec = $3 WHERE row = $1::int8
13	SELECT node_id::int8, epoch::int8, host, port_plain::int8, port_tls::int8, port_web::int8, port_webtls::int8, 
13	UPDATE krv_nodes SET heartbeat = now(), online = $3::int4 WHERE node_id = $1::int4 AND epoch = $2::int4 RETURN
3	BEGIN
3	COMMIT
